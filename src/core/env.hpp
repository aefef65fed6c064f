// The one place the process environment is read and written. Reads and writes are
// serialised by one mutex, so a setenv from one thread never races a getenv here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ostrel::env {

// os.environ.get(name): nullopt when unset.
std::optional<std::string> get(const char* name);
// os.environ.get(name, fallback).
std::string get_or(const char* name, const std::string& fallback);
// True when set to a non-empty value.
bool is_set(const char* name);
void set(const char* name, const std::string& value);
void unset(const char* name);
// $HOME when set and non-empty, then the password database; "" when neither is known.
std::string home();
// The home directory of the current uid from the password database; "" when unknown.
std::string passwd_home();
// Every "NAME=value" entry of the environment, copied under the lock (for children).
std::vector<std::string> snapshot();

}  // namespace ostrel::env
