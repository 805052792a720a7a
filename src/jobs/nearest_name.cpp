/*
 * Picks the candidate closest to a given name by case-insensitive edit distance, scoring them one
 * by one, and yields an empty string when none is close enough.
 */
#include "jobs/nearest_name.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// No element name comes near this; longer input is not worth the quadratic comparison.
constexpr size_t MAX_NAME_LENGTH = 64;

char lower(char c) {
    // The cast matters because std::tolower is undefined for negative values other than EOF, which
    // a signed char can hold.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Levenshtein distance (insertions, deletions and substitutions of one character), one row.
size_t edit_distance(const std::string& a, const char* b) {
    size_t m = strlen(b);
    std::vector<size_t> row(m + 1);
    for (size_t j = 0; j <= m; j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= m; j++) {
            // Still the previous row's value; saved before the overwrite because the next column
            // needs it as its diagonal.
            size_t above = row[j];
            size_t substitution = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[m];
}

}  // namespace

std::string nearest_name(const std::string& name, const std::vector<const char*>& candidates) {
    if (name.empty() || name.size() > MAX_NAME_LENGTH)
        return "";
    const char* best = nullptr;
    size_t best_distance = 0;
    for (const char* candidate : candidates) {
        size_t distance = edit_distance(name, candidate);
        size_t longer = std::max(name.size(), strlen(candidate));
        // The limit is half the longer length, rounded up: "cat" against "dog" has distance 3,
        // over (3 + 1) / 2 = 2, so it is dropped.
        if (distance > (longer + 1) / 2)
            continue;
        // Strict comparison, so on a tie the earlier candidate wins.
        if (!best || distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best ? best : "";
}
