#pragma once
// The JSON writer's two primitives. Strings escape <, > and & as \u003c,
// \u003e and \u0026, U+2028 and U+2029 as well, and every byte that is not
// part of valid UTF-8 as \ufffd. Numbers take the shortest form that reads
// back to the same double, laid out as ECMAScript's Number#toString does.

#include <string>
#include <string_view>

void appendJsonString(std::string& out, std::string_view text);
void appendJsonNumber(std::string& out, double value);
