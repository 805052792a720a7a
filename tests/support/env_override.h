// Environment variables set (or unset) for one scope and restored when it ends.
#pragma once

#include <cstdlib>
#include <string>

namespace test_support {

// name set to value (unset when value is null) while the object lives.
class EnvOverride {
  public:
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    EnvOverride(const char* name, const std::string& value) : EnvOverride(name, value.c_str()) {}
    ~EnvOverride() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

  private:
    std::string name_, old_;
    bool had_ = false;
};

// dir first on PATH while the object lives.
class PathFirst {
  public:
    explicit PathFirst(const std::string& dir)
        : guard_("PATH", dir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")) {}

  private:
    EnvOverride guard_;
};

}  // namespace test_support
