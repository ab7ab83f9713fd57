/*
 * Turns a failed check into one line on the console and ends the process. Both check functions
 * return true when the condition holds; otherwise they go through one helper that builds the text,
 * writes and flushes it, and then terminates, so a failed check does not return to its caller.
 */
#include "zyl/assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zyl/stream.h"
#include "zyl/string.h"
#include "zyl/string_conv.h"
#include "zyl/thread.h"

namespace zyl {
namespace {

void writeOut(const char* text, size_t n) {
    zyl::cout.write(text, n);
    zyl::cout.flush();
}

void writeOut(const char* text) { writeOut(text, std::strlen(text)); }

[[noreturn]] void fail(const char* file, unsigned long line, const char* message) {
    // One buffer, one write: keeps the line together as far as stdio allows.
    String text("[assert] ");
    text.append(file != nullptr ? file : "<null>");
    text.append(':');
    text.append(string::toString<unsigned long>(line));
    if (message != nullptr) {
        text.append(" - ");
        text.append(message);
    }
    text.append('\n');
    writeOut(text.c_str(), text.length());
    proces::terminate(-1);
}

}  // namespace

bool _Assert(bool condition, const char* file, unsigned long line) {
    if (condition) return true;
    fail(file, line, nullptr);
}

bool _Assert(bool condition, const char* file, unsigned long line, const char* message) {
    if (condition) return true;
    // A null pointer would make fail() leave the message part out, so it is replaced by visible
    // text here.
    fail(file, line, message != nullptr ? message : "<null>");
}

namespace proces {

void terminate(int status) { std::exit(status); }

void panic() {
    writeOut("*** SYSTEM PANICKED! ***\n");
    for (;;) thread::sleepFor(500);
}

}  // namespace proces
}  // namespace zyl
