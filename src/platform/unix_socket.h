// Unix-domain stream sockets: listen, accept and connect with the flags a daemon needs
// (close-on-exec, non-blocking where asked, no SIGPIPE on send), whatever form the host
// offers them in.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace platform {

// A stream socket bound and listening at `path`, close-on-exec and non-blocking. Where
// the host takes a socket's mode from its inode at bind (linux) the file is created
// with mode 0600; elsewhere it gets the umask's mode, so callers set the mode they want
// right after. Errors read "listen unix <path>: <step>: <reason>"; the path must fit in
// a socket address.
base::Result<base::UniqueFd> ListenUnix(const std::string& path);

// Takes one waiting connection from a non-blocking listener. The new descriptor is
// close-on-exec and non-blocking, and sends on it never raise SIGPIPE. errnum() of the
// error is the errno (EAGAIN when nobody is waiting).
base::Result<base::UniqueFd> AcceptUnix(int listen_fd);

// Connects to the stream socket at `path`, giving up after `timeout`. The descriptor is
// close-on-exec and blocking, and sends on it never raise SIGPIPE. Errors read
// "dial unix <path>: <step>: <reason>"; errnum() is EAGAIN when a listener is there but
// its queue of waiting connections stayed full.
base::Result<base::UniqueFd> DialUnix(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace platform
