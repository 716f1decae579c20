// A library that loads but exports none of the framework names, for tests of missing
// functions.
extern "C" {
__attribute__((visibility("default"))) int fake_empty_framework_marker = 1;
}
