#pragma once

namespace zyl {

// The one T of the process, created on first use (thread-safe) and destroyed at exit.
template <typename T>
class Singleton {
public:
    static T& instance() {
        static T object;
        return object;
    }
};

}  // namespace zyl
