#pragma once

namespace zyl {

// Precondition check. A true condition returns true at once; a false one prints
// "[assert] <file>:<line>[ - <message>]" to standard output and ends the process with -1.
bool _Assert(bool condition, const char* file, unsigned long line);
bool _Assert(bool condition, const char* file, unsigned long line, const char* message);

namespace proces {

// Ends the process through the C library's exit (static destructors run, no unwinding).
[[noreturn]] void terminate(int status);

// Prints "*** SYSTEM PANICKED! ***" and idles for ever.
[[noreturn]] void panic();

}  // namespace proces

namespace detail {

constexpr const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

}  // namespace detail
}  // namespace zyl

#if defined(__FILE_NAME__)
#define ZYL_FILE_NAME __FILE_NAME__
#else
#define ZYL_FILE_NAME (::zyl::detail::baseName(__FILE__))
#endif

#define ZYL_ASSERT(cond) ::zyl::_Assert(static_cast<bool>(cond), ZYL_FILE_NAME, __LINE__)
#define ZYL_ASSERT_MSG(cond, msg) ::zyl::_Assert(static_cast<bool>(cond), ZYL_FILE_NAME, __LINE__, (msg))
