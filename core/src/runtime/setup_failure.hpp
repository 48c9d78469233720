#pragma once
// Why a step of the runtime set-up failed, read from the tool's last lines,
// and the one sentence that tells the owner so and what to do next.

#include <string>
#include <string_view>

namespace bc {

enum class SetupCause { stalled, proxy, no_connection, certificate, disk_full, unknown };

// Read from a failed step's error text (its last output lines).
SetupCause setup_failure_cause(std::string_view error_text);

// "setup failed while {step}: {cause}. {what to do}" on one line.
std::string setup_failure_summary(std::string_view step, SetupCause cause);

}  // namespace bc
