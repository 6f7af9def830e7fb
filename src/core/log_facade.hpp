// The logging facade the service components write to, one target per source
// ("qelt::cache::manager"). Nothing is installed behind it by default, so it
// is silent; a host (or a test) installs a sink to receive the records.
//
// Records come from any thread, the logger's flush thread included, and from
// callers that may or may not hold the Python interpreter lock. A sink must
// therefore never need that lock (nor call into Python): it would deadlock
// against a caller holding it, or run Python code on a thread that has none.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qelt::facade {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Installs a sink (an empty function removes it). Returns the previous one.
Sink set_sink(Sink sink);

// True when a sink is installed; lets callers skip building a message.
bool enabled();

void log(Level level, std::string_view target, std::string_view message);

}  // namespace qelt::facade
