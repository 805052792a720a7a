// Reading QEMU's JSON without exceptions: every accessor checks the type it expects and
// falls back to a neutral value, so a reply of an unexpected shape reads as "absent".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qemu_json {

inline const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json absent;
    if (!object.is_object())
        return absent;
    auto it = object.find(key);
    return it == object.end() ? absent : *it;
}

inline std::string text(const nlohmann::json& object, const char* key) {
    const nlohmann::json& m = member(object, key);
    return m.is_string() ? m.get<std::string>() : std::string();
}

inline long long number(const nlohmann::json& object, const char* key, long long fallback = 0) {
    const nlohmann::json& m = member(object, key);
    return m.is_number_integer() ? m.get<long long>() : fallback;
}

inline bool flag(const nlohmann::json& object, const char* key) {
    const nlohmann::json& m = member(object, key);
    return m.is_boolean() && m.get<bool>();
}

// Our own requests: text that is not valid UTF-8 is replaced, never thrown at.
inline std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qemu_json
