// The known name closest to a misspelt one, for "did you mean ...?" hints.
#pragma once

#include <string>
#include <vector>

// The candidate with the smallest edit distance to name, ignoring ASCII case; the first of
// equals wins. Empty when none is close enough to be a likely misspelling (more than half of
// the longer name would have to change) or when name is too long to be one.
std::string nearest_name(const std::string& name, const std::vector<const char*>& candidates);
