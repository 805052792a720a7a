// Lines and counts of a text, for the checks on logs, traces and call lists.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <set>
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

// The lines of text that hold needle, each with its line break.
inline std::string lines_with(const std::string& text, const std::string& needle) {
    std::string found;
    for (const std::string& line : lines_of(text))
        if (line.find(needle) != std::string::npos)
            found += line + "\n";
    return found;
}

// The numbers that follow each place of marker in text.
inline std::set<int> numbers_after(const std::string& text, const std::string& marker) {
    std::set<int> numbers;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
        numbers.insert(atoi(text.c_str() + at + marker.size()));
    return numbers;
}

// text from the first place of marker on; empty without one.
inline std::string text_after(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at);
}

}  // namespace test_support
