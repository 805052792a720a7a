// Lines and counts of a text, for the checks on logs, traces and call lists.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The lines of text without their line breaks; a last line without one counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// How often needle stands in text (overlapping places included).
inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// How many lines of text hold needle.
inline int count_lines(const std::string& text, const std::string& needle) {
    int n = 0;
    for (const std::string& line : lines_of(text))
        n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace test_support
