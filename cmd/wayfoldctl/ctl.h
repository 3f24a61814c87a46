// wayfoldctl: the node's admin client.
//
//   wayfoldctl [-endpoint tcp://host:port | unix:///path] [-json] COMMAND [name=value ...]
//
// Sends one request to the admin socket and prints the answer: a table for getSelf, getPeers,
// getTree, getPaths, getSessions and list, the raw response document with -json, and the
// response as indented JSON for other commands. Values "true" and "false" are sent as booleans,
// everything else as text. Exit status 0 on success, 1 when the node cannot be reached or
// answers "error", 2 for a bad command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wayfold::ctl {

// `args` holds the program path first.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The request document for a command and its name=value arguments; false with a message in
// `*why` for an argument without "=".
bool BuildRequest(const std::string& command, const std::vector<std::string>& args,
                  nlohmann::ordered_json* req, std::string* why);

// Prints the human-readable form of `response` for `command` (lower-cased name).
void PrintTable(const std::string& command, const nlohmann::ordered_json& response,
                std::ostream& out);

// A duration in seconds as "1h2m3s" (whole seconds; "0s" for less than one).
std::string DurationText(double seconds);

}  // namespace wayfold::ctl
