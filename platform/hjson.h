// Hjson and JSON documents: our reader and writer over an ordered value tree.
//
// The reader takes full Hjson — comments (#, //, /* */), quoteless keys and strings, ''' multi-line
// strings, optional commas, a root object without braces — and therefore plain JSON as well. It
// keeps the order of object members (a repeated key keeps its first position and its last value).
// Integers without fraction or exponent become signed or unsigned integers when they fit, every
// other number a double. Errors name the line and column (both counted from 1).
//
// The writer produces the node's document form: LF line ends, braces around the root, opening
// braces on the key's line, two-space indentation, strings quoted only where a reader would
// otherwise take them for something else, optional comment lines before root fields.
//
// All functions are pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace wayfold::platform {

using Json = nlohmann::ordered_json;

// Parses `text` into `out`. On failure `out` is left null and the error reads
// "hjson: line L, column C: <what was wrong>".
Error ParseHjson(std::string_view text, Json* out);

// One member of the written root object, with the comment lines written above it ("# line").
struct HjsonField {
  std::string key;
  Json value;
  std::vector<std::string> comment;
};

// The root object, fields in the given order. A field with a comment is followed by an empty line
// unless it is the last one. The text ends with the closing brace (no line feed).
std::string WriteHjsonDocument(const std::vector<HjsonField>& fields);
// Any value in the same form (objects keep their member order).
std::string WriteHjson(const Json& value);

// Whether a string value must be written quoted to read back as the same string.
bool HjsonValueNeedsQuotes(std::string_view s);
// Whether an object key must be written quoted.
bool HjsonKeyNeedsQuotes(std::string_view s);

}  // namespace wayfold::platform
