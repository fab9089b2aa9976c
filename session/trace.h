#pragma once

#include <span>
#include <string>
#include <string_view>

#include "session/console.h"
#include "session/output.h"

namespace rtusim::session {

// Every text a device traces is made here, so rtusim and each device of rtufleet print the same.

// Prints the text of one trace step. A large frame's digits go out a buffer at a time, so they
// never sit in memory all at once.
void print_trace(const session_output& out, const trace_step& traced, console_sink& console);

// The texts of the connect and the login, before a session begins.
std::string connect_failed_text(std::string_view host, std::string_view port);
std::string login_failed_text();
std::string login_sent_text(std::string_view shown_login);

// The texts of a link a device ends or stalls on purpose, and of the faults it makes in one send.
std::string silent_on_purpose_text();
std::string reset_on_purpose_text();
std::string closed_on_purpose_text();
std::string faults_text(std::span<const std::string_view> names);

}  // namespace rtusim::session
