// How grave a line of the service's log is: its own header, so that the platform's
// system log needs nothing else of the log.
#pragma once

namespace ecrlinkd {

enum class LogLevel { Info, Warning, Error };

}  // namespace ecrlinkd
