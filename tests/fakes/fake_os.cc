/*
 * Plays the CoreFoundation, IOKit, SystemConfiguration and CoreGraphics calls of a macOS backend
 * on top of one scripted, in-memory system. A test writes that system through the fakeos
 * functions, the backend works on it through the fake_ functions, and both meet in the State
 * behind S(), under its mutex. Reports, messages and removals wait in queues until
 * fake_CFRunLoopRunInMode takes them out under the lock and calls the backend back with the lock
 * released. Wrong or unbalanced use of objects and handles is mostly counted rather than fatal,
 * and a test reads the tally from Accounting(). Released objects stay in the arena until Reset(),
 * so a late use of one can still be told apart from a foreign pointer.
 */
#include "fakes/fake_os.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "fakes/fake_exports.h"

using namespace platform::darwin;

namespace fakeos {
namespace {

// Read by use() only after the address was found in a pool, so a foreign pointer is not
// dereferenced to check it.
constexpr uint32_t kMagic = 0xFA4E0B1E;
// Lies below the first service id (100) and the first iterator id (10000), so it names neither.
constexpr io_t kRootEntry = 1;
constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2);
constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xE00002C0);

// Tells which fields of an Obj have meaning; useKind() checks it before they are touched.
// fake_CFGetTypeID builds ids for the less common kinds from the position here, so RunLoop, at
// position 5, answers 1005.
enum class Kind {
  String,
  Number,
  Boolean,
  Dictionary,
  Array,
  RunLoop,
  HIDDevice,
  Allocator,
  PowerInfo,
  PowerToken,
  NotifyPort,
  RunLoopSource
};

// One struct plays all the object types, and the opaque references the backend holds are pointers
// to it. Some fields serve several kinds, as noted on them.
struct Obj {
  uint32_t magic = kMagic;
  Kind kind;
  // Owned: handed to the backend under the create or copy rule; it must release it.
  // Not owned: a constant or an object that belongs to another (got under the get rule).
  bool owned = false;
  // Starts at 1 for an owned object and stays 0 for one that is not owned. An owned object at 0
  // has been released but still exists in the arena.
  int refs = 0;
  std::string str;
  // For a PowerToken this is the index of its source in the PowerInfo items.
  int64_t num = 0;
  // The width the number was made with; a property write records it so a test can check what the
  // backend sent.
  long numType = 0;
  bool b = false;
  // Kept in insertion order, because the matching functions read the class name from the first
  // entry.
  std::vector<std::pair<std::string, Obj*>> dict;
  // Elements of an Array. A PowerInfo keeps one slot for each source, null when it has no
  // description, and a NotifyPort keeps its run-loop source in slot 0.
  std::vector<Obj*> items;
  // run loop
  bool running = false;
  bool stopped = false;
  // HID device
  io_t service = 0;
  // A destroyed NotifyPort is marked with closed too.
  bool opened = false, closed = false;
  // The backend's own memory; a pass copies each report into it just before the callback.
  uint8_t* buffer = nullptr;
  long bufferLength = 0;
  IOHIDReportWithTimeStampCallback callback = nullptr;
  void* context = nullptr;
  IOHIDCallback removalCallback = nullptr;
  void* removalContext = nullptr;
  // Used by HID devices and run-loop sources alike; null means not scheduled.
  const void* scheduledLoop = nullptr;
  const void* scheduledMode = nullptr;
  const void* allocator = nullptr;
};

// A registry entry. Removal only marks it terminated and leaves it in the map, so handles the
// backend still holds go on resolving until Reset().
struct Service {
  std::string cls;
  Dict props;
  bool createFails = false;
  int32_t openResult = 0;
  int32_t writeResult = 0;
  std::deque<std::pair<std::vector<uint8_t>, uint64_t>> reports;  // bytes, timestamp
  int created = 0;
  // The device created last. It points into the arena, so its state can still be inspected after
  // the backend has released it.
  Obj* device = nullptr;
  uint64_t entryID = 0;
  bool terminated = false;
  bool removalPending = false;  // the device's removal callback is yet to run
};

// An interest registration: on a service (IOServiceAddInterestNotification) or for
// system power (IORegisterForSystemPower). Live while the backend holds its object.
struct Notification {
  Obj* port = nullptr;
  io_t service = 0;
  std::string type;
  bool power = false;
  IOServiceInterestCallback callback = nullptr;
  void* refcon = nullptr;
};

// Waits in State::messages until a pass runs on the loop and mode that the notification's port is
// attached to.
struct Message {
  io_t notification = 0;
  uint32_t type = 0;
  // Carries a plain value cast to a pointer, either the clamshell bits or a power change id, so it
  // must not be dereferenced.
  void* argument = nullptr;
};

// A snapshot of the ids that matched; services added afterwards do not show up in it.
struct Iterator {
  std::vector<io_t> services;
  size_t pos = 0;
};

struct State {
  std::mutex mu;
  // Notified on new reports, messages, removals, run loop stops and allowed power changes. Run
  // loop passes and SystemSleep() wait on it.
  std::condition_variable cv;
  // Holding unique_ptrs keeps each Obj at a fixed address, which matters because that address is
  // the reference the backend holds.
  std::deque<std::unique_ptr<Obj>> arena;      // freed at Reset
  std::deque<std::unique_ptr<Obj>> permanent;  // run loops and constants
  std::map<io_t, Service> services;
  std::map<io_t, Iterator> iterators;
  // Handles held for each id. Services, iterators, notifications, connections and the root share
  // this one table, so one release function serves them all.
  std::map<io_t, int> ioRefs;
  // Reset() leaves both id counters alone, so a handle kept from before it cannot name a newer
  // service or iterator.
  io_t nextService = 100;
  io_t nextIterator = 10000;
  int32_t matchingResult = 0;
  std::map<io_t, Notification> notifications;
  std::deque<Message> messages;
  int32_t interestResult = 0;
  std::vector<intptr_t> allowed;
  size_t delivering = 0;  // reports taken from a queue whose callback has not returned
  std::string matchingClass;
  bool rootPresent = true;
  std::vector<PropertyWrite> writes;
  std::vector<Search> searches;
  RunLoopStats loops;
  std::function<void(int)> passHook;
  std::optional<Dict> session;
  std::optional<std::vector<Dict>> consoleUsers;
  bool powerInfo = false, powerList = false;
  std::vector<std::optional<Dict>> powerSources;
  std::optional<std::string> consoleUser;
  uint32_t uid = 0, gid = 0;
  Dict powerSettings;
  int32_t powerSettingResult = 0;
  std::vector<std::pair<std::string, bool>> powerSettingWrites;
  // Nanoseconds are ticks * numer / denom, so 24 ticks are 24 * 125 / 3 = 1000 ns.
  uint32_t timebaseNumer = 125, timebaseDenom = 3;
  Counts counts;
};

// The state is created on first use and not destroyed, so threads still running at exit and static
// destructors can use it.
State& S() {
  static auto* s = new State();
  return *s;
}

// Call with the mutex held. An owned object starts with one reference and counts as outstanding
// until fake_CFRelease brings it to zero; one that is not owned leaves the tally alone.
Obj* newObj(Kind k, bool owned) {
  auto o = std::make_unique<Obj>();
  o->kind = k;
  o->owned = owned;
  if (owned) {
    o->refs = 1;
    ++S().counts.cfOutstanding;
  }
  S().arena.push_back(std::move(o));
  return S().arena.back().get();
}

// For objects whose address is cached in a static or thread_local variable and so has to survive
// Reset(). They are not owned, so releasing one counts as an over-release.
Obj* permanentObj(Kind k) {
  auto o = std::make_unique<Obj>();
  o->kind = k;
  S().permanent.push_back(std::move(o));
  return S().permanent.back().get();
}

// The object behind a pointer the backend passed in, or null (counted) when it is not
// one of ours or was already released.
Obj* use(const void* p) {
  // Null is returned without being counted; callers for which it is an error do the counting.
  if (p == nullptr) return nullptr;
  auto* o = static_cast<Obj*>(const_cast<void*>(p));
  bool known = false;
  for (auto* pool : {&S().arena, &S().permanent}) {
    for (auto& a : *pool) known = known || a.get() == o;
  }
  if (!known || o->magic != kMagic) {
    ++S().counts.misuse;
    return nullptr;
  }
  // Only owned objects have a meaningful count. The others sit at 0 for their whole life and must
  // pass.
  if (o->owned && o->refs <= 0) {
    ++S().counts.cfUseAfterRelease;
    return nullptr;
  }
  return o;
}

// A live object of the wrong kind is counted as misuse and turned into null, so callers need only
// one null test.
Obj* useKind(const void* p, Kind k) {
  Obj* o = use(p);
  if (o != nullptr && o->kind != k) {
    ++S().counts.misuse;
    return nullptr;
  }
  return o;
}

// Numbers become 64-bit whatever their size. Whatever is neither a number nor a string has to be a
// bool, or std::get throws.
Obj* makeValue(const Value& v, bool owned) {
  if (auto* i = std::get_if<int64_t>(&v)) {
    Obj* o = newObj(Kind::Number, owned);
    o->num = *i;
    o->numType = kCFNumberSInt64Type;
    return o;
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    Obj* o = newObj(Kind::String, owned);
    o->str = *s;
    return o;
  }
  Obj* o = newObj(Kind::Boolean, owned);
  o->b = std::get<bool>(v);
  return o;
}

// Only the dictionary itself can be owned. Its values follow the get rule, so a backend that
// releases one is counted as over-releasing.
Obj* makeDict(const Dict& d, bool owned) {
  Obj* o = newObj(Kind::Dictionary, owned);
  for (const auto& [k, v] : d) o->dict.emplace_back(k, makeValue(v, false));
  return o;
}

// Each thread gets its own loop on first call, kept across Reset() because the pointer stays
// cached in the thread. The first call adds to the permanent pool.
Obj* currentRunLoop() {
  thread_local Obj* rl = nullptr;
  if (rl == nullptr) rl = permanentObj(Kind::RunLoop);
  return rl;
}

// Has the same address for the whole process, so a backend may look the constant up once and keep
// it through Reset().
Obj* defaultMode() {
  static Obj* m = [] {
    Obj* o = permanentObj(Kind::String);
    o->str = "kCFRunLoopDefaultMode";
    return o;
  }();
  return m;
}

Obj* booleanConstant(bool v) {
  static Obj* t = [] {
    Obj* o = permanentObj(Kind::Boolean);
    o->b = true;
    return o;
  }();
  static Obj* f = permanentObj(Kind::Boolean);
  return v ? t : f;
}

Obj* defaultAllocator() {
  static Obj* a = permanentObj(Kind::Allocator);
  return a;
}

// Each handle given out needs its own fake_IOObjectRelease. A service returned by two lookups has
// a count of 2 and must be released twice.
io_t handOutIO(io_t id) {
  ++S().ioRefs[id];
  ++S().counts.ioOutstanding;
  return id;
}

// Equal addresses match at once. Otherwise both must be live strings with the same text, so a mode
// string the backend builds itself matches the constant if it reads "kCFRunLoopDefaultMode".
bool sameMode(const void* a, const void* b) {
  if (a == b) return true;
  Obj* x = use(a);
  Obj* y = use(b);
  return x != nullptr && y != nullptr && x->kind == Kind::String && y->kind == Kind::String &&
         x->str == y->str;
}

// Gives nullopt for a null key as well as for one that is not a live string, so callers must test
// the result before using the text.
std::optional<std::string> keyText(const void* key) {
  Obj* k = useKind(key, Kind::String);
  if (k == nullptr) return std::nullopt;
  return k->str;
}

// Knowing an id is not enough: the backend must hold a handle to it. Terminated services still
// pass, and callers that care check that flag themselves.
Service* liveService(io_t id) {
  auto found = S().services.find(id);
  if (found == S().services.end() || S().ioRefs[id] <= 0) {
    ++S().counts.misuse;
    return nullptr;
  }
  return &found->second;
}

}  // namespace

// ---- scripting

void Reset() {
  // Call this with no run loop pass in progress, since a pass keeps pointers into the arena while
  // it has the lock released.
  std::lock_guard lock(S().mu);
  State& s = S();
  // Pointers kept from before are no longer found in a pool, so using one afterwards counts as
  // misuse.
  s.arena.clear();
  s.services.clear();
  s.iterators.clear();
  s.ioRefs.clear();
  s.matchingResult = 0;
  s.notifications.clear();
  s.messages.clear();
  s.interestResult = 0;
  s.allowed.clear();
  s.matchingClass.clear();
  s.rootPresent = true;
  s.writes.clear();
  s.searches.clear();
  s.loops = {};
  s.passHook = nullptr;
  s.session.reset();
  s.consoleUsers.reset();
  s.powerInfo = s.powerList = false;
  s.powerSources.clear();
  s.consoleUser.reset();
  s.powerSettings.clear();
  s.powerSettingResult = 0;
  s.powerSettingWrites.clear();
  s.timebaseNumer = 125;
  s.timebaseDenom = 3;
  s.counts = {};
  // The run loops themselves stay, as threads have them cached; only their running state is
  // cleared.
  for (auto& p : s.permanent) p->running = p->stopped = false;
}

io_t AddService(const std::string& className, Dict props) {
  std::lock_guard lock(S().mu);
  io_t id = S().nextService++;
  // No handle is given out here, so the backend must find the service through a matching call
  // before it can use the id.
  S().services[id] = Service{className, std::move(props)};
  // The default entry ID does not fit in 32 bits: service 100 gets 4294967396, which cut to 32
  // bits would read 100.
  S().services[id].entryID = 0x100000000 + id;
  return id;
}

io_t AddUSBDevice(Dict props) { return AddService("IOUSBHostDevice", std::move(props)); }

void SetServiceProperty(io_t service, const std::string& key, Value value) {
  std::lock_guard lock(S().mu);
  // at() throws for an id that AddService did not return, here and in the other setters. Property
  // objects already handed out are copies and keep the old value.
  S().services.at(service).props[key] = std::move(value);
}

void SetPropertyWriteResult(io_t service, int32_t kr) {
  std::lock_guard lock(S().mu);
  // Any value but 0 makes later property writes return it and leaves both the property and the
  // write log unchanged.
  S().services.at(service).writeResult = kr;
}

void SetRegistryEntryID(io_t service, uint64_t id) {
  std::lock_guard lock(S().mu);
  S().services.at(service).entryID = id;
}

void RemoveService(io_t service) {
  std::lock_guard lock(S().mu);
  Service& svc = S().services.at(service);
  svc.terminated = true;
  // Reports not yet taken by a pass are lost with the device.
  svc.reports.clear();
  // Without a device there is nobody to tell. The wake-up below lets a waiting pass run the
  // removal callback at once rather than at its timeout.
  svc.removalPending = svc.device != nullptr;
  S().cv.notify_all();
}

// An empty class name applies the result to every class, and a result of 0 turns the failure off.
// fake_IOServiceGetMatchingService does not look at it.
void SetMatchingResult(int32_t kr, const std::string& className) {
  std::lock_guard lock(S().mu);
  S().matchingResult = kr;
  S().matchingClass = className;
}

void SetRootEntry(bool present) {
  std::lock_guard lock(S().mu);
  S().rootPresent = present;
}

std::vector<PropertyWrite> PropertyWrites() {
  std::lock_guard lock(S().mu);
  return S().writes;
}

std::vector<Search> Searches() {
  std::lock_guard lock(S().mu);
  return S().searches;
}

void SetHIDCreateFails(io_t service) {
  std::lock_guard lock(S().mu);
  S().services.at(service).createFails = true;
}

void SetHIDOpenResult(io_t service, int32_t result) {
  std::lock_guard lock(S().mu);
  S().services.at(service).openResult = result;
}

HIDState HIDDevice(io_t service) {
  std::lock_guard lock(S().mu);
  const Service& svc = S().services.at(service);
  HIDState h;
  h.created = svc.created;
  // With no device created, the defaults of HIDState stand.
  if (Obj* d = svc.device) {
    h.opened = d->opened;
    h.closed = d->closed;
    h.scheduled = d->scheduledLoop != nullptr;
    // Can be read after the release because the arena keeps the object.
    h.released = d->refs <= 0;
    h.bufferLength = d->bufferLength;
    h.allocator = d->allocator;
    h.mode = d->scheduledMode;
  }
  return h;
}

void QueueReport(io_t service, std::vector<uint8_t> bytes, uint64_t ticks) {
  std::lock_guard lock(S().mu);
  // The report stays queued until a pass finds the device scheduled on its loop, opened and with a
  // report callback.
  S().services.at(service).reports.emplace_back(std::move(bytes), ticks);
  S().cv.notify_all();
}

uint64_t QueueReportsAt(io_t service, const std::vector<uint8_t>& bytes, double hz, int count,
                        uint64_t startTicks) {
  std::lock_guard lock(S().mu);
  // The period in nanoseconds turned into ticks. At 100 Hz and 125/3 it is 10000000 * 3 / 125 =
  // 240000 ticks.
  const double ticksPerReport = 1e9 / hz * S().timebaseDenom / S().timebaseNumer;
  auto& queue = S().services.at(service).reports;
  for (int i = 0; i < count; ++i) {
    // Each stamp is computed from i rather than from the one before, so rounding down does not add
    // up over a long run.
    queue.emplace_back(bytes, startTicks + static_cast<uint64_t>(i * ticksPerReport));
  }
  S().cv.notify_all();
  // The stamp the next report would have, so batches can be chained. Three reports at 100 Hz from
  // 0 are stamped 0, 240000 and 480000, and 720000 is returned.
  return startTicks + static_cast<uint64_t>(count * ticksPerReport);
}

void SetTimebase(uint32_t numer, uint32_t denom) {
  // Reports already queued keep their ticks, so set the timebase before queueing.
  std::lock_guard lock(S().mu);
  S().timebaseNumer = numer;
  S().timebaseDenom = denom;
}

size_t PendingReports() {
  std::lock_guard lock(S().mu);
  // Reports being delivered are included, so 0 means that their callbacks have returned too, not
  // just that the queues are empty.
  size_t n = S().delivering;
  for (auto& [id, svc] : S().services) n += svc.reports.size();
  return n;
}

void SetPassHook(std::function<void(int pass)> hook) {
  std::lock_guard lock(S().mu);
  S().passHook = std::move(hook);
}

RunLoopStats RunLoops() {
  std::lock_guard lock(S().mu);
  return S().loops;
}

const void* DefaultAllocator() { return defaultAllocator(); }
const void* DefaultMode() { return defaultMode(); }

void SetSession(std::optional<Dict> session) {
  std::lock_guard lock(S().mu);
  S().session = std::move(session);
}

void SendClamshellMessage(uintptr_t bits) {
  std::lock_guard lock(S().mu);
  State& s = S();
  for (auto& [id, svc] : s.services) {
    // The property changes under the same lock that queues the messages, so a backend reading it
    // on receipt sees the new state. Bit 0 is the closed lid: 0b11 publishes true, 0b10 false.
    if (svc.cls == "IOPMrootDomain") svc.props["AppleClamshellState"] = (bits & 1) != 0;
  }
  for (auto& [id, n] : s.notifications) {
    // Power registrations carry service 0, which the lookup below would not find.
    if (n.power || n.type != "IOGeneralInterest") continue;
    if (s.services.at(n.service).cls != "IOPMrootDomain") continue;
    s.messages.push_back({id, 0xE0034100, reinterpret_cast<void*>(bits)});
  }
  s.cv.notify_all();
}

void SendPowerMessage(uint32_t type, intptr_t id) {
  std::lock_guard lock(S().mu);
  for (auto& [nid, n] : S().notifications) {
    // Queued for released registrations as well; the next run loop pass drops those. Unlike
    // SystemSleep(), this does not wait for an answer.
    if (n.power) S().messages.push_back({nid, type, reinterpret_cast<void*>(id)});
  }
  S().cv.notify_all();
}

namespace {

void setRootDomainProperty(const std::string& key, Value value) {
  std::lock_guard lock(S().mu);
  for (auto& [id, svc] : S().services) {
    if (svc.cls == "IOPMrootDomain") svc.props[key] = value;
  }
}

// The lid as the root domain last published it.
std::optional<bool> publishedLidClosed() {
  std::lock_guard lock(S().mu);
  for (auto& [id, svc] : S().services) {
    if (svc.cls != "IOPMrootDomain") continue;
    auto it = svc.props.find("AppleClamshellState");
    if (it != svc.props.end() && std::holds_alternative<bool>(it->second)) {
      return std::get<bool>(it->second);
    }
  }
  return std::nullopt;
}

// The lid polled during a wake: a change is published and messaged.
void pollLidOnWake(bool closed) {
  // With nothing published yet the optional is empty and differs from either state, so the first
  // poll sends a message. If true is published and the lid is still closed, nothing is sent.
  if (publishedLidClosed() != closed) SendClamshellMessage(closed ? 0b11 : 0b10);
}

}  // namespace

void CloseLid(bool sleeps, intptr_t id) {
  // A lid closed without sleep sends 0b01: the property turns true, but bit 1 stays clear and no
  // power message follows.
  SendClamshellMessage(sleeps ? 0b11 : 0b01);
  if (sleeps) SystemSleep("Clamshell Sleep", id);
}

// Blocks until the clients have answered, so call it from another thread than the one running the
// backend's loop.
void SystemSleep(const std::string& reason, intptr_t id) {
  // Published before the message is queued, so a client can read the reason when it is told. It
  // must come before the lock below, because the helper takes the same mutex, which is not
  // recursive.
  setRootDomainProperty("Last Sleep Reason", reason);
  std::unique_lock lock(S().mu);
  State& s = S();
  size_t clients = 0;
  for (auto& [nid, n] : s.notifications) {
    // Released registrations cannot answer; counting them would hold the sleep up for the full 30
    // s.
    if (!n.power || s.ioRefs[nid] <= 0) continue;
    ++clients;
    s.messages.push_back({nid, 0xE0000280, reinterpret_cast<void*>(id)});  // WillSleep
  }
  s.cv.notify_all();
  // The sleep goes on once every client has allowed it, or after 30 s.
  s.cv.wait_for(lock, std::chrono::seconds(30), [&] {
    // Two clients need two entries with this id. Entries from earlier sleeps remain in the list,
    // so each sleep needs an id of its own. With no clients the wait ends at once.
    return static_cast<size_t>(std::count(s.allowed.begin(), s.allowed.end(), id)) >= clients;
  });
}

void SystemWake(bool lidClosed) {
  // The lid goes first, so its message is queued ahead of the one for power.
  pollLidOnWake(lidClosed);
  SendPowerMessage(0xE0000300, 0);  // kIOMessageSystemHasPoweredOn
}

// Sends no power message: clients learn of such a wake only through a lid change, if there was
// one, and the new sleep reason.
void DarkWakeAndSleep(bool lidClosed, const std::string& reason) {
  pollLidOnWake(lidClosed);
  setRootDomainProperty("Last Sleep Reason", reason);
}

void SetInterestResult(int32_t kr) {
  std::lock_guard lock(S().mu);
  S().interestResult = kr;
}

std::vector<intptr_t> PowerChangesAllowed() {
  std::lock_guard lock(S().mu);
  return S().allowed;
}

int LiveNotifications() {
  std::lock_guard lock(S().mu);
  int n = 0;
  // Entries stay in the map after their release, so the handle count decides which are live.
  for (auto& [id, note] : S().notifications) n += S().ioRefs[id] > 0;
  return n;
}

void SetConsoleUsers(std::optional<std::vector<Dict>> sessions) {
  std::lock_guard lock(S().mu);
  // No value makes the root property absent, while an empty list publishes an empty array.
  S().consoleUsers = std::move(sessions);
}

// Each stage can fail on its own: no info blob, a blob without a list, or a listed source without
// a description (an empty optional).
void SetPowerSources(bool infoAvailable, bool listAvailable,
                     std::vector<std::optional<Dict>> sources) {
  std::lock_guard lock(S().mu);
  S().powerInfo = infoAvailable;
  S().powerList = listAvailable;
  S().powerSources = std::move(sources);
}

Dict PowerSettings() {
  std::lock_guard lock(S().mu);
  return S().powerSettings;
}

void SetPowerSetting(const std::string& key, Value value) {
  std::lock_guard lock(S().mu);
  // Not added to the write log, which lists only what the backend itself set.
  S().powerSettings[key] = std::move(value);
}

void SetPowerSettingResult(int32_t result) {
  std::lock_guard lock(S().mu);
  S().powerSettingResult = result;
}

std::vector<std::pair<std::string, bool>> PowerSettingWrites() {
  std::lock_guard lock(S().mu);
  return S().powerSettingWrites;
}

void SetConsoleUser(std::optional<std::string> name, uint32_t uid, uint32_t gid) {
  std::lock_guard lock(S().mu);
  // Without a name the lookup returns null and leaves the caller's uid and gid untouched.
  S().consoleUser = std::move(name);
  S().uid = uid;
  S().gid = gid;
}

Counts Accounting() {
  std::lock_guard lock(S().mu);
  return S().counts;
}

}  // namespace fakeos

// ---- the framework functions, forwarded to by the fake framework libraries

using namespace fakeos;

extern "C" {

const void* fake_kCFAllocatorDefault() { return defaultAllocator(); }
const void* fake_kCFRunLoopDefaultMode() { return defaultMode(); }
const void* fake_kCFBooleanTrue() { return booleanConstant(true); }
const void* fake_kCFBooleanFalse() { return booleanConstant(false); }

void fake_CFRelease(CFTypeRef p) {
  std::lock_guard lock(S().mu);
  if (p == nullptr) {
    ++S().counts.misuse;  // CoreFoundation crashes on this
    return;
  }
  // Looks the pointer up itself instead of calling use(), which would count a second release as
  // use after release rather than as an over-release.
  auto* o = static_cast<Obj*>(const_cast<void*>(p));
  Obj* live = nullptr;
  for (auto* pool : {&S().arena, &S().permanent}) {
    for (auto& a : *pool) {
      if (a.get() == o) live = o;
    }
  }
  if (live == nullptr) {
    ++S().counts.misuse;
    return;
  }
  if (!o->owned || o->refs <= 0) {
    ++S().counts.cfOverReleases;
    return;
  }
  // At zero the object only leaves the tally; its memory stays until Reset().
  if (--o->refs == 0) --S().counts.cfOutstanding;
}

CFTypeID fake_CFGetTypeID(CFTypeRef p) {
  std::lock_guard lock(S().mu);
  Obj* o = use(p);
  if (o == nullptr) return 0;
  // The named ids must agree with the GetTypeID functions below, since backends compare the two.
  // The other kinds start at 1000 to stay clear of them.
  switch (o->kind) {
    case Kind::String:
      return 7;
    case Kind::Number:
      return 22;
    case Kind::Boolean:
      return 21;
    case Kind::Dictionary:
      return 18;
    case Kind::Array:
      return 19;
    default:
      return 1000 + static_cast<CFTypeID>(o->kind);
  }
}
CFTypeID fake_CFStringGetTypeID() { return 7; }
CFTypeID fake_CFNumberGetTypeID() { return 22; }
CFTypeID fake_CFBooleanGetTypeID() { return 21; }
CFTypeID fake_CFDictionaryGetTypeID() { return 18; }
CFTypeID fake_CFArrayGetTypeID() { return 19; }

CFStringRef fake_CFStringCreateWithCString(CFAllocatorRef, const char* s, CFStringEncoding enc) {
  std::lock_guard lock(S().mu);
  if (s == nullptr || enc != kCFStringEncodingUTF8) {
    ++S().counts.misuse;
    return nullptr;
  }
  // Owned, under the create rule. The allocator argument is ignored.
  Obj* o = newObj(Kind::String, true);
  o->str = s;
  return reinterpret_cast<CFStringRef>(o);
}

CFIndex fake_CFStringGetLength(CFStringRef s) {
  std::lock_guard lock(S().mu);
  Obj* o = useKind(s, Kind::String);
  if (o == nullptr) return 0;
  // UTF-16 code units, as CoreFoundation counts.
  CFIndex n = 0;
  for (unsigned char c : o->str) {
    // Continuation bytes (10xxxxxx) add nothing, and a four-byte character takes a surrogate pair.
    // C3 A9 counts 1 and F0 9F 98 80 counts 2.
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

CFIndex fake_CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding enc) {
  if (enc != kCFStringEncodingUTF8) return -1;
  // One UTF-16 unit needs at most 3 bytes; a four-byte character already counts as 2 units. The
  // closing NUL is not included, so callers add 1.
  return length * 3;
}

Boolean fake_CFStringGetCString(CFStringRef s, char* buf, CFIndex size, CFStringEncoding enc) {
  std::lock_guard lock(S().mu);
  Obj* o = useKind(s, Kind::String);
  if (o == nullptr || buf == nullptr || enc != kCFStringEncodingUTF8) {
    ++S().counts.misuse;
    return 0;
  }
  // The NUL needs room too: "abc" takes a size of 4. A buffer that is too small is left untouched
  // and is an ordinary failure, not misuse.
  if (size < static_cast<CFIndex>(o->str.size()) + 1) return 0;
  std::memcpy(buf, o->str.c_str(), o->str.size() + 1);
  return 1;
}

CFComparisonResult fake_CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags) {
  std::lock_guard lock(S().mu);
  Obj* x = useKind(a, Kind::String);
  Obj* y = useKind(b, Kind::String);
  // Anything but 0 means not equal, so an invalid string does not compare equal to anything.
  if (x == nullptr || y == nullptr) return -1;
  int c = x->str.compare(y->str);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

CFNumberRef fake_CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  std::lock_guard lock(S().mu);
  if (value == nullptr || (type != kCFNumberSInt32Type && type != kCFNumberSInt64Type)) {
    ++S().counts.misuse;
    return nullptr;
  }
  Obj* o = newObj(Kind::Number, true);
  o->numType = type;
  // Read at its own width and then widened, which keeps the sign. Copying 8 bytes would read past
  // the caller's 4.
  if (type == kCFNumberSInt32Type) {
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    o->num = v;
  } else {
    std::memcpy(&o->num, value, sizeof o->num);
  }
  return reinterpret_cast<CFNumberRef>(o);
}

Boolean fake_CFNumberGetValue(CFNumberRef n, CFNumberType type, void* out) {
  std::lock_guard lock(S().mu);
  Obj* o = useKind(n, Kind::Number);
  if (o == nullptr || out == nullptr) return 0;
  if (type == kCFNumberSInt64Type) {
    std::memcpy(out, &o->num, sizeof o->num);
    return 1;
  }
  if (type == kCFNumberSInt32Type) {
    auto v = static_cast<int32_t>(o->num);
    std::memcpy(out, &v, sizeof v);
    // The cut value is written either way, and the result tells whether it fitted. For 4294967301
    // it stores 5 and returns 0.
    return v == o->num;
  }
  ++S().counts.misuse;
  return 0;
}

Boolean fake_CFBooleanGetValue(CFBooleanRef b) {
  std::lock_guard lock(S().mu);
  Obj* o = useKind(b, Kind::Boolean);
  // A null or unusable reference reads as false.
  return o != nullptr && o->b;
}

Boolean fake_CFDictionaryGetValueIfPresent(CFDictionaryRef d, const void* key, const void** value) {
  std::lock_guard lock(S().mu);
  Obj* o = use(d);
  auto k = keyText(key);
  if (o == nullptr || !k || (o->kind != Kind::Dictionary)) {
    ++S().counts.misuse;
    return 0;
  }
  for (auto& [name, v] : o->dict) {
    if (name == *k) {
      // The value follows the get rule and must not be released. Passing null only asks whether
      // the key is there.
      if (value != nullptr) *value = v;
      return 1;
    }
  }
  return 0;
}

CFIndex fake_CFArrayGetCount(CFArrayRef a) {
  std::lock_guard lock(S().mu);
  Obj* o = useKind(a, Kind::Array);
  return o != nullptr ? static_cast<CFIndex>(o->items.size()) : 0;
}

const void* fake_CFArrayGetValueAtIndex(CFArrayRef a, CFIndex i) {
  std::lock_guard lock(S().mu);
  Obj* o = useKind(a, Kind::Array);
  if (o == nullptr || i < 0 || i >= static_cast<CFIndex>(o->items.size())) {
    ++S().counts.misuse;
    return nullptr;
  }
  // Follows the get rule: the element belongs to the array's side and must not be released.
  return o->items[static_cast<size_t>(i)];
}

CFRunLoopRef fake_CFRunLoopGetCurrent() {
  std::lock_guard lock(S().mu);
  return reinterpret_cast<CFRunLoopRef>(currentRunLoop());
}

void fake_CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
  std::lock_guard lock(S().mu);
  Obj* src = useKind(source, Kind::RunLoopSource);
  if (src == nullptr || useKind(rl, Kind::RunLoop) == nullptr) return;
  // Only recorded here. A pass finds the source through its port and compares loop and mode.
  src->scheduledLoop = rl;
  src->scheduledMode = mode;
}

// One pass delivers removals, then messages, then reports. It returns 4 after handling a source if
// returnAfter is set, 2 when stopped, 3 on timeout, and finished when nothing is attached to this
// loop and mode.
CFRunLoopRunResult fake_CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                                           Boolean returnAfter) {
  std::unique_lock lock(S().mu);
  State& s = S();
  const int pass = ++s.loops.runs;
  // The hook is copied so that it can be replaced while it runs, and it is called unlocked so that
  // it can use the fakeos functions.
  if (auto hook = s.passHook) {
    lock.unlock();
    hook(pass);
    lock.lock();
  }
  s.loops.seconds = seconds;
  s.loops.returnAfterSourceHandled = returnAfter != 0;
  s.loops.mode = mode;
  Obj* rl = currentRunLoop();
  // A stop applies to the pass it was made in.
  rl->running = true;
  rl->stopped = false;
  auto end = [rl](CFRunLoopRunResult r) {
    rl->running = rl->stopped = false;
    return r;
  };
  // Fixed once for the whole pass, so wake-ups in between do not lengthen it.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
  for (;;) {
    struct delivery {
      Obj* dev;
      std::pair<std::vector<uint8_t>, uint64_t> report;
    };
    // Work is collected under the lock and delivered without it, because the callbacks call back
    // into functions that take the same mutex.
    std::vector<delivery> due;
    std::vector<Message> messages;
    std::vector<std::pair<IOHIDCallback, std::pair<void*, Obj*>>> removals;
    bool anyScheduled = false;
    // Notification ports whose source was added to this loop in this mode.
    auto onThisLoop = [&](const Obj* port) {
      return port != nullptr && !port->closed && port->items[0]->scheduledLoop == rl &&
             sameMode(port->items[0]->scheduledMode, mode);
    };
    // An attached, open port keeps the loop alive even with no message waiting.
    for (auto& [id, n] : s.notifications) anyScheduled = anyScheduled || onThisLoop(n.port);
    for (auto it = s.messages.begin(); it != s.messages.end();) {
      const Notification& n = s.notifications.at(it->notification);
      if (s.ioRefs[it->notification] <= 0 || n.port->closed) {
        it = s.messages.erase(it);  // nobody listens any more
      } else if (onThisLoop(n.port)) {
        messages.push_back(*it);
        it = s.messages.erase(it);
      } else {
        // Left for a pass on the loop or in the mode it belongs to.
        ++it;
      }
    }
    for (auto& [id, svc] : s.services) {
      Obj* d = svc.device;
      if (d == nullptr || d->scheduledLoop != rl || !sameMode(d->scheduledMode, mode)) continue;
      anyScheduled = true;
      if (svc.removalPending) {
        // Cleared before the callback, so a removal is reported once at most. Without a registered
        // callback it is used up silently.
        svc.removalPending = false;
        if (d->removalCallback != nullptr) {
          removals.push_back({d->removalCallback, {d->removalContext, d}});
        }
      }
      // Reports stay queued until the device is open and has a callback, so none are lost during
      // setup.
      if (!d->opened || d->callback == nullptr) continue;
      while (!svc.reports.empty()) {
        due.push_back({d, std::move(svc.reports.front())});
        svc.reports.pop_front();
      }
    }
    // Returns at once without waiting for the deadline, so a caller looping on passes will spin if
    // nothing is attached.
    if (!anyScheduled) {
      ++s.loops.finished;
      return end(kCFRunLoopRunFinished);
    }
    if (!removals.empty()) {
      lock.unlock();
      for (auto& [cb, arg] : removals) cb(arg.first, kIOReturnNoDevice, arg.second);
      lock.lock();
      // Messages and reports collected above are already off their queues, so the pass may end
      // here only if there are none.
      if (returnAfter && due.empty() && messages.empty()) return end(4);
    }
    if (!messages.empty()) {
      lock.unlock();
      for (const Message& m : messages) {
        // Copied under the lock, since the map may change meanwhile; the callback itself runs
        // unlocked.
        const Notification n = [&] {
          std::lock_guard again(s.mu);
          return s.notifications.at(m.notification);
        }();
        n.callback(n.refcon, n.service, m.type, m.argument);
      }
      lock.lock();
      if (returnAfter && due.empty()) return end(4);
    }
    if (!due.empty()) {
      // Raised before the lock is released, so PendingReports() does not dip. With 3 reports taken
      // it still says 3 and falls by one as each callback returns.
      s.delivering += due.size();
      lock.unlock();
      for (auto& [dev, report] : due) {
        const auto& [bytes, stamp] = report;
        long len = static_cast<long>(bytes.size());
        // The copy is cut to the registered length so it stays inside the buffer. All reports
        // share that buffer, so a callback must take its bytes before it returns.
        std::memcpy(dev->buffer, bytes.data(),
                    static_cast<size_t>(std::min(len, dev->bufferLength)));
        dev->callback(dev->context, 0, dev, 0, 0, dev->buffer, len, stamp);
        lock.lock();
        --s.delivering;
        lock.unlock();
      }
      lock.lock();
      if (returnAfter) return end(4);
      // Goes round again for work that arrived during the callbacks, until a stop or the deadline.
      continue;
    }
    // Tested only when no reports are due, so a stop made in a callback does not discard reports
    // already collected.
    if (rl->stopped) return end(2);
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout) return end(3);
  }
}

void fake_CFRunLoopStop(CFRunLoopRef rl) {
  std::lock_guard lock(S().mu);
  Obj* o = useKind(rl, Kind::RunLoop);
  if (o == nullptr) return;
  // A stop does not carry over to a later pass; it is counted, so a test can spot one that came
  // too early or too late.
  if (!o->running) {
    ++S().loops.droppedStops;
    return;
  }
  o->stopped = true;
  // Wakes the waiting pass, which would otherwise sleep until its deadline.
  S().cv.notify_all();
}

// ---- IOKit

CFMutableDictionaryRef fake_IOServiceMatching(const char* name) {
  std::lock_guard lock(S().mu);
  if (name == nullptr) return nullptr;
  Obj* o = newObj(Kind::Dictionary, true);
  // Has to be the first entry, because the matching functions take the class from there.
  o->dict.emplace_back("IOProviderClass", makeValue(std::string(name), false));
  return reinterpret_cast<CFMutableDictionaryRef>(o);
}

kern_return_t fake_IOServiceGetMatchingServices(mach_port_t port, CFDictionaryRef matching,
                                                io_iterator_t* it) {
  std::lock_guard lock(S().mu);
  State& s = S();
  if (matching == nullptr || it == nullptr) return kIOReturnBadArgument;
  Obj* m = use(matching);
  if (m == nullptr) return kIOReturnBadArgument;
  // One reference of the dictionary is consumed, whatever the answer.
  if (m->owned && --m->refs == 0) --s.counts.cfOutstanding;
  if (port != kIOMainPortDefault) ++s.counts.misuse;
  // Readable even if the last reference was just consumed, because the arena still holds the
  // object.
  std::string cls = m->dict.empty() ? "" : m->dict.front().second->str;
  if (s.matchingResult != 0 && (s.matchingClass.empty() || s.matchingClass == cls)) {
    return s.matchingResult;
  }
  Iterator iter;
  for (auto& [id, svc] : s.services) {
    if (svc.cls == cls && !svc.terminated) iter.services.push_back(id);
  }
  io_t id = s.nextIterator++;
  s.iterators[id] = std::move(iter);
  *it = handOutIO(id);
  // Finding nothing is still success: the iterator is empty but has to be released like any other.
  return 0;
}

io_object_t fake_IOIteratorNext(io_iterator_t it) {
  std::lock_guard lock(S().mu);
  auto found = S().iterators.find(it);
  if (found == S().iterators.end() || S().ioRefs[it] <= 0) {
    ++S().counts.misuse;
    return 0;
  }
  Iterator& iter = found->second;
  // The end of the list is a normal answer, not misuse.
  if (iter.pos >= iter.services.size()) return 0;
  return handOutIO(iter.services[iter.pos++]);
}

kern_return_t fake_IOObjectRelease(io_object_t obj) {
  std::lock_guard lock(S().mu);
  auto found = S().ioRefs.find(obj);
  if (found == S().ioRefs.end() || found->second <= 0) {
    ++S().counts.ioOverReleases;
    return kIOReturnBadArgument;
  }
  // The entry stays at 0, so a further release is recognised as one too many and later uses see a
  // dead handle.
  --found->second;
  --S().counts.ioOutstanding;
  return 0;
}

CFTypeRef fake_IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                               CFAllocatorRef, IOOptionBits) {
  std::lock_guard lock(S().mu);
  State& s = S();
  if (entry == kRootEntry && s.ioRefs[entry] > 0) {
    // The root's only property modelled here: the console sessions, an array of
    // dictionaries, as the window server publishes them for the kernel.
    auto k = keyText(key);
    if (!k || *k != "IOConsoleUsers" || !s.consoleUsers) return nullptr;
    // The array is owned by the caller; the dictionaries in it are not.
    Obj* list = newObj(Kind::Array, true);
    for (const Dict& d : *s.consoleUsers) list->items.push_back(makeDict(d, false));
    return list;
  }
  Service* svc = liveService(entry);
  auto k = keyText(key);
  if (svc == nullptr || !k) return nullptr;
  auto found = svc->props.find(*k);
  if (found == svc->props.end()) return nullptr;
  // Each call makes a fresh owned object that the caller must release.
  return makeValue(found->second, true);
}

kern_return_t fake_IORegistryEntrySetCFProperty(io_registry_entry_t entry, CFStringRef key,
                                                CFTypeRef value) {
  std::lock_guard lock(S().mu);
  Service* svc = liveService(entry);
  auto k = keyText(key);
  Obj* v = useKind(value, Kind::Number);
  if (svc == nullptr || !k || v == nullptr) return kIOReturnBadArgument;
  // Bad arguments are reported first, then a vanished service, then the scripted result. Only a
  // write that passes all three is logged and stored.
  if (svc->terminated) return kIOReturnNoDevice;
  if (svc->writeResult != 0) return svc->writeResult;
  S().writes.push_back({entry, *k, v->num, v->numType});
  // Later reads see the written value.
  svc->props[*k] = v->num;
  return 0;
}

kern_return_t fake_IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* id) {
  std::lock_guard lock(S().mu);
  Service* svc = liveService(entry);
  if (svc == nullptr || id == nullptr) return kIOReturnBadArgument;
  *id = svc->entryID;
  return 0;
}

io_registry_entry_t fake_IORegistryGetRootEntry(mach_port_t port) {
  std::lock_guard lock(S().mu);
  if (port != kIOMainPortDefault) ++S().counts.misuse;
  // No reference is handed out for a missing root, so there is nothing to release.
  if (!S().rootPresent) return 0;
  return handOutIO(kRootEntry);
}

CFTypeRef fake_IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const char* plane,
                                               CFStringRef key, CFAllocatorRef allocator,
                                               IOOptionBits options) {
  std::lock_guard lock(S().mu);
  State& s = S();
  // Logged before the checks, so searches that fail are visible to the test as well.
  s.searches.push_back({plane != nullptr ? plane : "", options, allocator});
  auto k = keyText(key);
  if (!k || s.ioRefs[entry] <= 0) {
    ++s.counts.misuse;
    return nullptr;
  }
  if (plane == nullptr || std::string(plane) != "IOService") return nullptr;
  // The root holds no properties of its own; the rest of the registry is reached only
  // by a recursive search.
  if (entry == kRootEntry && (options & kIORegistryIterateRecursively) == 0) return nullptr;
  // The map is ordered by id, so from the root the service added first wins when several have the
  // key.
  for (auto& [id, svc] : s.services) {
    // Starting from a service, only its own properties are looked at.
    if (entry != kRootEntry && id != entry) continue;
    auto found = svc.props.find(*k);
    if (found != svc.props.end()) return makeValue(found->second, true);
  }
  return nullptr;
}

io_service_t fake_IOServiceGetMatchingService(mach_port_t port, CFDictionaryRef matching) {
  std::lock_guard lock(S().mu);
  State& s = S();
  Obj* m = use(matching);
  if (m == nullptr) return 0;
  // Consumes one reference of the dictionary even when no service matches.
  if (m->owned && --m->refs == 0) --s.counts.cfOutstanding;
  if (port != kIOMainPortDefault) ++s.counts.misuse;
  std::string cls = m->dict.empty() ? "" : m->dict.front().second->str;
  for (auto& [id, svc] : s.services) {
    // Returns the lowest matching id that is still present, with a handle the caller must release.
    if (svc.cls == cls && !svc.terminated) return handOutIO(id);
  }
  return 0;
}

namespace {

Obj* newPort() {
  // Not owned, because a port is ended with fake_IONotificationPortDestroy and not with
  // fake_CFRelease. It has a tally of its own, and its source always sits in slot 0.
  Obj* port = newObj(Kind::NotifyPort, false);
  port->items.push_back(newObj(Kind::RunLoopSource, false));
  ++S().counts.portsOutstanding;
  return port;
}

}  // namespace

IONotificationPortRef fake_IONotificationPortCreate(mach_port_t port) {
  std::lock_guard lock(S().mu);
  if (port != kIOMainPortDefault) ++S().counts.misuse;
  return reinterpret_cast<IONotificationPortRef>(newPort());
}

void fake_IONotificationPortDestroy(IONotificationPortRef ref) {
  std::lock_guard lock(S().mu);
  Obj* port = useKind(ref, Kind::NotifyPort);
  if (port == nullptr) return;
  if (port->closed) {
    ++S().counts.misuse;
    return;
  }
  // Its run-loop source goes with it.
  port->closed = true;
  port->items[0]->scheduledLoop = nullptr;
  --S().counts.portsOutstanding;
}

CFRunLoopSourceRef fake_IONotificationPortGetRunLoopSource(IONotificationPortRef ref) {
  std::lock_guard lock(S().mu);
  Obj* port = useKind(ref, Kind::NotifyPort);
  if (port == nullptr || port->closed) return nullptr;
  // The source belongs to the port and must not be released.
  return reinterpret_cast<CFRunLoopSourceRef>(port->items[0]);
}

kern_return_t fake_IOServiceAddInterestNotification(IONotificationPortRef ref, io_service_t service,
                                                    const char* type, IOServiceInterestCallback cb,
                                                    void* refcon, io_object_t* out) {
  std::lock_guard lock(S().mu);
  State& s = S();
  Obj* port = useKind(ref, Kind::NotifyPort);
  if (port == nullptr || port->closed || liveService(service) == nullptr || type == nullptr ||
      cb == nullptr || out == nullptr) {
    return kIOReturnBadArgument;
  }
  if (s.interestResult != 0) return s.interestResult;
  io_t id = s.nextIterator++;
  // The callback runs only from a pass on the loop that the port's source was added to, and only
  // while the handle returned here is held.
  s.notifications[id] = Notification{port, service, type, false, cb, refcon};
  *out = handOutIO(id);
  return 0;
}

// Hands out three things that are ended separately: the notifier by deregistering, the port by
// destroying it, and the connection by closing it.
io_connect_t fake_IORegisterForSystemPower(void* refcon, IONotificationPortRef* portOut,
                                           IOServiceInterestCallback cb, io_object_t* out) {
  std::lock_guard lock(S().mu);
  State& s = S();
  if (portOut == nullptr || cb == nullptr || out == nullptr) return 0;
  Obj* port = newPort();
  io_t id = s.nextIterator++;
  s.notifications[id] = Notification{port, 0, "IOAppPowerStateInterest", true, cb, refcon};
  *out = handOutIO(id);
  *portOut = reinterpret_cast<IONotificationPortRef>(port);
  return handOutIO(s.nextIterator++);  // the connection to the root domain
}

IOReturn fake_IODeregisterForSystemPower(io_object_t* notifier) {
  if (notifier == nullptr) return kIOReturnBadArgument;
  // Messages still queued for the notifier are dropped by the next run loop pass.
  return fake_IOObjectRelease(*notifier);
}

IOReturn fake_IOAllowPowerChange(io_connect_t conn, intptr_t id) {
  std::lock_guard lock(S().mu);
  // The connection must still be open, so a backend has to answer before closing it.
  if (S().ioRefs[conn] <= 0) {
    ++S().counts.misuse;
    return kIOReturnBadArgument;
  }
  S().allowed.push_back(id);
  // Wakes SystemSleep(), which counts the answers carrying its id.
  S().cv.notify_all();
  return 0;
}

// A connection is nothing more than an entry in the handle table, so closing it is a release.
kern_return_t fake_IOServiceClose(io_connect_t conn) { return fake_IOObjectRelease(conn); }

kern_return_t fake_mach_timebase_info(MachTimebaseInfo* info) {
  std::lock_guard lock(S().mu);
  if (info == nullptr) return kIOReturnBadArgument;
  info->numer = S().timebaseNumer;
  info->denom = S().timebaseDenom;
  return 0;
}

IOHIDDeviceRef fake_IOHIDDeviceCreate(CFAllocatorRef allocator, io_service_t service) {
  std::lock_guard lock(S().mu);
  Service* svc = liveService(service);
  if (svc == nullptr || svc->createFails || svc->terminated) return nullptr;
  Obj* d = newObj(Kind::HIDDevice, true);
  d->service = service;
  d->allocator = allocator;
  ++svc->created;
  // A second create replaces the first here, and reports then go to the newer device.
  svc->device = d;
  return reinterpret_cast<IOHIDDeviceRef>(d);
}

IOReturn fake_IOHIDDeviceOpen(IOHIDDeviceRef dev, IOOptionBits) {
  std::lock_guard lock(S().mu);
  Obj* d = useKind(dev, Kind::HIDDevice);
  if (d == nullptr) return kIOReturnBadArgument;
  const Service& svc = S().services.at(d->service);
  IOReturn r = svc.terminated ? kIOReturnNoDevice : svc.openResult;
  // After a failed open the device gets no reports, even when scheduled.
  d->opened = r == 0;
  return r;
}

IOReturn fake_IOHIDDeviceClose(IOHIDDeviceRef dev, IOOptionBits) {
  std::lock_guard lock(S().mu);
  Obj* d = useKind(dev, Kind::HIDDevice);
  if (d == nullptr) return kIOReturnBadArgument;
  // Stops reports, but leaves the device scheduled until it is unscheduled.
  d->opened = false;
  d->closed = true;
  return 0;
}

void fake_IOHIDDeviceRegisterInputReportWithTimeStampCallback(IOHIDDeviceRef dev, uint8_t* report,
                                                              CFIndex length,
                                                              IOHIDReportWithTimeStampCallback cb,
                                                              void* context) {
  std::lock_guard lock(S().mu);
  Obj* d = useKind(dev, Kind::HIDDevice);
  if (d == nullptr) return;
  // The buffer remains the backend's and must stay valid as long as a pass can deliver to it.
  d->buffer = report;
  d->bufferLength = length;
  d->callback = cb;
  d->context = context;
}

void fake_IOHIDDeviceRegisterRemovalCallback(IOHIDDeviceRef dev, IOHIDCallback cb, void* context) {
  std::lock_guard lock(S().mu);
  Obj* d = useKind(dev, Kind::HIDDevice);
  if (d == nullptr) return;
  d->removalCallback = cb;
  d->removalContext = context;
}

void fake_IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef dev, CFRunLoopRef rl, CFStringRef mode) {
  std::lock_guard lock(S().mu);
  Obj* d = useKind(dev, Kind::HIDDevice);
  if (d == nullptr || useKind(rl, Kind::RunLoop) == nullptr) return;
  d->scheduledLoop = rl;
  // The string is not copied or retained, so a mode other than the constant has to stay alive
  // while the device is scheduled.
  d->scheduledMode = mode;
}

void fake_IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef dev, CFRunLoopRef rl, CFStringRef mode) {
  std::lock_guard lock(S().mu);
  Obj* d = useKind(dev, Kind::HIDDevice);
  if (d == nullptr) return;
  // Must name the loop and mode it was scheduled with; the mode is compared by text.
  if (d->scheduledLoop != rl || !sameMode(d->scheduledMode, mode)) {
    ++S().counts.misuse;
    return;
  }
  // The mode is left in place, so HIDDevice() can still report it afterwards.
  d->scheduledLoop = nullptr;
}

CFTypeRef fake_IOPSCopyPowerSourcesInfo() {
  std::lock_guard lock(S().mu);
  if (!S().powerInfo) return nullptr;
  Obj* info = newObj(Kind::PowerInfo, true);
  // A source without a description keeps a null slot, so the positions agree with the tokens.
  for (const auto& d : S().powerSources) info->items.push_back(d ? makeDict(*d, false) : nullptr);
  return info;
}

CFArrayRef fake_IOPSCopyPowerSourcesList(CFTypeRef blob) {
  std::lock_guard lock(S().mu);
  Obj* info = useKind(blob, Kind::PowerInfo);
  if (info == nullptr || !S().powerList) return nullptr;
  Obj* list = newObj(Kind::Array, true);
  for (size_t i = 0; i < info->items.size(); ++i) {
    Obj* token = newObj(Kind::PowerToken, false);
    // The index is all the token carries; the description is looked up in the blob with it.
    token->num = static_cast<int64_t>(i);
    list->items.push_back(token);
  }
  return reinterpret_cast<CFArrayRef>(list);
}

CFDictionaryRef fake_IOPSGetPowerSourceDescription(CFTypeRef blob, CFTypeRef ps) {
  std::lock_guard lock(S().mu);
  Obj* info = useKind(blob, Kind::PowerInfo);
  Obj* token = useKind(ps, Kind::PowerToken);
  if (info == nullptr || token == nullptr) return nullptr;
  // Belongs to the blob and must not be released. It is null for a source that has no description.
  return reinterpret_cast<CFDictionaryRef>(info->items.at(static_cast<size_t>(token->num)));
}

IOReturn fake_IOPMSetSystemPowerSetting(CFStringRef key, CFTypeRef value) {
  std::lock_guard lock(S().mu);
  auto k = keyText(key);
  Obj* v = useKind(value, Kind::Boolean);
  if (!k || v == nullptr) return kIOReturnBadArgument;
  // A scripted failure comes before the store and the log, so neither shows the attempt.
  if (S().powerSettingResult != 0) return S().powerSettingResult;
  S().powerSettings[*k] = v->b;
  S().powerSettingWrites.emplace_back(*k, v->b);
  return 0;
}

CFDictionaryRef fake_IOPMCopySystemPowerSettings() {
  std::lock_guard lock(S().mu);
  // No settings at all gives null rather than an empty dictionary.
  if (S().powerSettings.empty()) return nullptr;
  return reinterpret_cast<CFDictionaryRef>(makeDict(S().powerSettings, true));
}

// ---- SystemConfiguration and CoreGraphics

CFStringRef fake_SCDynamicStoreCopyConsoleUser(SCDynamicStoreRef store, uint32_t* uid,
                                               uint32_t* gid) {
  std::lock_guard lock(S().mu);
  // Only a null store is expected; any other is counted, but the call still answers.
  if (store != nullptr) ++S().counts.misuse;
  if (!S().consoleUser) return nullptr;
  if (uid != nullptr) *uid = S().uid;
  if (gid != nullptr) *gid = S().gid;
  return reinterpret_cast<CFStringRef>(makeValue(*S().consoleUser, true));
}

CFDictionaryRef fake_CGSessionCopyCurrentDictionary() {
  std::lock_guard lock(S().mu);
  if (!S().session) return nullptr;
  // A fresh copy for each call, which the caller must release.
  return reinterpret_cast<CFDictionaryRef>(makeDict(*S().session, true));
}

}  // extern "C"
