// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

std::string Trim(std::string_view s, std::string_view cutset = " \t\r\n\v\f");
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);
// ASCII case-insensitive equality (header names, host names).
bool EqualFold(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// A list as the logs print it: items between brackets separated by spaces ("[a b c]").
std::string BracketList(const std::vector<std::string>& items);

// Secrets shown to users: every character but the last four becomes '*'.
std::string MaskSecret(std::string_view secret);

// Lower-case hexadecimal text of raw bytes.
std::string Hex(std::string_view bytes);

}  // namespace util
