/*
 * Implements text output, file access and the observers that follow a file stream. The output
 * operators turn values into text and hand the bytes to the write() of the concrete stream.
 * FStream forwards its work to an implementation object that owns the descriptor, while its base
 * keeps the path, the flags and the list of observers. A move points those observers at the new
 * stream and destruction marks them dead, so they do not keep using a stream that is gone.
 */
#include "zyl/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/logging.h"
#include "zyl/assert.h"

namespace zyl {

const HexT hex{};
const DecT dec{};
const OctT oct{};
const EndLineT endl{};

stream::IStream cin;
stream::OStream cout;

}  // namespace zyl

namespace zyl::stream {

// ---------------------------------------------------------------------------
// OStreamBase

size_t OStreamBase::write(const char* text, size_t n) {
    // A null text ends the process, even when n is 0.
    zyl::_Assert(text != nullptr, "ostream", __LINE__);
    return write(reinterpret_cast<const uint8_t*>(text), n);
}

size_t OStreamBase::write(char* text, size_t n) { return write(static_cast<const char*>(text), n); }

// Makes one write call per character, which matters for long runs on an unbuffered stream.
void OStreamBase::fill(char c, size_t n) {
    for (size_t i = 0; i < n; ++i) write(&c, 1);
}

// Writes rows of hexadecimal bytes followed by their characters. The bytes 41 42 00 at four per
// row give "41 42 00", three spaces of padding, and then " | AB.".
void OStreamBase::dump(const uint8_t* data, size_t n, size_t bytesPerRow, bool upperCase) {
    *this << "Data dump [" << static_cast<unsigned long>(n) << "]:" << zyl::endl;
    if (n == 0) return;
    if (bytesPerRow == 0) bytesPerRow = n;  // zero width: everything in one row
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t offset = 0; offset < n; offset += bytesPerRow) {
        const size_t count = std::min(bytesPerRow, n - offset);
        std::string row;
        for (size_t i = 0; i < count; ++i) {
            if (i != 0) row += ' ';
            row += digits[data[offset + i] >> 4];
            row += digits[data[offset + i] & 0x0F];
        }
        write(row.data(), row.size());
        // Each missing byte would have taken three columns, a space and two digits, so this keeps
        // the character column of a short last row aligned.
        if (count < bytesPerRow) fill(' ', 3 * (bytesPerRow - count));
        std::string chars = " | ";
        for (size_t i = 0; i < count; ++i) {
            const uint8_t b = data[offset + i];
            // Only printable ASCII is shown as it is; control bytes could otherwise disturb the
            // terminal or the row layout.
            chars += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
        }
        write(chars.data(), chars.size());
        *this << zyl::endl;
    }
}

namespace {
template <typename T>
OStreamBase& writeText(OStreamBase& out, const T& value) {
    const zyl::String text = zyl::string::toString<T>(value);
    out.write(text.c_str(), text.length());
    return out;
}
}  // namespace

OStreamBase& OStreamBase::operator<<(bool value) { return writeText(*this, value); }
OStreamBase& OStreamBase::operator<<(char value) {
    write(&value, 1);
    return *this;
}
OStreamBase& OStreamBase::operator<<(const char* text) {
    // The replacement must come before strlen(), which cannot take a null pointer.
    if (text == nullptr) text = "<null>";
    write(text, std::strlen(text));
    return *this;
}
OStreamBase& OStreamBase::operator<<(char* text) { return *this << static_cast<const char*>(text); }
OStreamBase& OStreamBase::operator<<(unsigned char value) { return writeText(*this, value); }
OStreamBase& OStreamBase::operator<<(short value) { return writeText(*this, value); }
OStreamBase& OStreamBase::operator<<(unsigned short value) { return writeText(*this, value); }
OStreamBase& OStreamBase::operator<<(int value) { return writeText(*this, value); }
OStreamBase& OStreamBase::operator<<(unsigned int value) { return writeText(*this, value); }
OStreamBase& OStreamBase::operator<<(long value) { return writeText(*this, value); }
OStreamBase& OStreamBase::operator<<(unsigned long value) { return writeText(*this, value); }
OStreamBase& OStreamBase::operator<<(long long value) { return writeText(*this, value); }
OStreamBase& OStreamBase::operator<<(unsigned long long value) { return writeText(*this, value); }
OStreamBase& OStreamBase::operator<<(float value) { return writeText(*this, value); }
OStreamBase& OStreamBase::operator<<(const std::string& text) {
    write(text.data(), text.size());
    return *this;
}
OStreamBase& OStreamBase::operator<<(const zyl::String& text) {
    write(text.c_str(), text.length());
    return *this;
}
OStreamBase& OStreamBase::operator<<(const std::filesystem::path& path) { return *this << path.native(); }
OStreamBase& OStreamBase::operator<<(zyl::ClrE colour) { return writeText(*this, colour); }
// Ends the line with CR LF and restores the default base and precision, so a change such as hex
// lasts for one line at most. Unlike std::endl it does not flush.
OStreamBase& OStreamBase::operator<<(const EndLineT&) {
    write("\r\n", 2);
    m_base = Decimal;
    m_precision = 10;
    return *this;
}
OStreamBase& OStreamBase::operator<<(const HexT&) {
    m_base = Hexadecimal;
    return *this;
}
OStreamBase& OStreamBase::operator<<(const DecT&) {
    m_base = Decimal;
    return *this;
}
OStreamBase& OStreamBase::operator<<(const OctT&) {
    m_base = Octal;
    return *this;
}
OStreamBase& OStreamBase::operator<<(const Precision& precision) {
    m_precision = precision.value;
    return *this;
}

// ---------------------------------------------------------------------------
// OStream

void OStream::flush() { std::fflush(stdout); }

size_t OStream::write(const uint8_t* data, size_t n) {
    // An empty write skips fwrite(), so data may be null when n is 0. The bytes stay in the stdio
    // buffer until it is written out or flush() is called.
    if (n != 0) std::fwrite(data, 1, n, stdout);
    return n;
}

// ---------------------------------------------------------------------------
// FStreamBase and observers

FStreamBase::~FStreamBase() {
    // Observers may outlive the stream. Once marked dead, their destructors no longer call
    // detach() on it.
    for (FStreamObserver* observer : m_observers) {
        observer->m_alive = false;
        observer->m_stream = nullptr;
    }
}

void FStreamBase::attach(FStreamObserver* observer) { m_observers.push_back(observer); }

void FStreamBase::detach(FStreamObserver* observer) {
    // Removes every entry for this observer and does nothing if there is none.
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

// Adds the other stream's observers to those already attached here, which stay valid. The other
// stream is left without path, flags or observers.
void FStreamBase::takeOver(FStreamBase& other) {
    m_path = std::move(other.m_path);
    m_flags = other.m_flags;
    for (FStreamObserver* observer : other.m_observers) {
        observer->m_stream = this;
        m_observers.push_back(observer);
    }
    // The list must be emptied, or the destructor of the other stream would mark the moved
    // observers dead.
    other.m_observers.clear();
    other.m_path.clear();
    other.m_flags = 0;
}

// m_stream may be used only while m_alive is true; the stream keeps both up to date through its
// list.
FStreamObserver::FStreamObserver(FStreamBase& stream) : m_alive(true), m_stream(&stream) { stream.attach(this); }

// The new observer registers itself under its own address. The source stays attached as well and
// detaches in its own destructor.
FStreamObserver::FStreamObserver(FStreamObserver&& other) : m_alive(other.m_alive), m_stream(other.m_stream) {
    if (m_alive) m_stream->attach(this);
}

FStreamObserver& FStreamObserver::operator=(FStreamObserver&& other) {
    if (this == &other) return *this;
    // Has to happen before m_stream changes; the old stream would otherwise keep a pointer to this
    // observer and write through it when destroyed.
    if (m_alive) m_stream->detach(this);
    m_alive = other.m_alive;
    m_stream = other.m_stream;
    if (m_alive) m_stream->attach(this);
    return *this;
}

FStreamObserver::~FStreamObserver() {
    if (m_alive) m_stream->detach(this);
}

FStreamBase& FStreamObserver::file() const {
    // Ends the process if the stream is already gone, so the dereference below never sees a null
    // pointer.
    zyl::_Assert(m_alive, "fstream", __LINE__);
    return *m_stream;
}

// ---------------------------------------------------------------------------
// FStream

class FStream::FStreamImpl {
public:
    ~FStreamImpl() { close(); }

    bool open(const std::filesystem::path& path, unsigned flags) {
        // Releases a descriptor from an earlier open, which would leak when m_fd is overwritten.
        // If the new open fails, the stream is therefore closed.
        close();
        int posix = 0;
        const bool readAccess = (flags & Read) != 0;
        const bool writeAccess = (flags & Write) != 0;
        // Asking for neither reading nor writing falls through to read-only.
        if (readAccess && writeAccess) {
            posix = O_RDWR;
        } else if (writeAccess) {
            posix = O_WRONLY;
        } else {
            posix = O_RDONLY;
        }
        if (flags & NonBlock) posix |= O_NONBLOCK;
        if (flags & NoCtty) posix |= O_NOCTTY;
        if (flags & NoDelay) posix |= O_NDELAY;
        if (flags & Append) posix |= O_APPEND;
        if (flags & Truncate) posix |= O_TRUNC;
        if (flags & Create) {
            posix |= O_CREAT;
            // The mode argument is needed only when a file may be created, and the process umask
            // narrows it: with 022, 0664 becomes 0644. O_CLOEXEC keeps the descriptor out of
            // programs started later.
            m_fd = ::open(path.c_str(), posix | O_CLOEXEC, 0664);
        } else {
            m_fd = ::open(path.c_str(), posix | O_CLOEXEC);
        }
        if (m_fd >= 0) {
            LOG_DEBUG("File \"{}\" open with following flags: {}[{}]", path.native(), posix, flags);
        } else {
            LOG_ERROR("File \"{}\" not open. Error {}", path.native(), errno);
        }
        return m_fd >= 0;
    }

    void close() {
        if (m_fd >= 0) ::close(m_fd);
        // The value -1 marks the stream as closed, so a second close() or the destructor does not
        // close a number that may by then belong to another file.
        m_fd = -1;
    }

    // Makes a single read call, which may deliver fewer than n bytes. End of file, an error and a
    // closed stream all return 0; the latter two are also logged. The path serves only for the
    // log.
    size_t read(const std::filesystem::path& path, uint8_t* buffer, size_t n) {
        if (m_fd < 0) {
            LOG_ERROR("Reading file \"{}\" failed: stream not open", path.native());
            return 0;
        }
        const ssize_t got = ::read(m_fd, buffer, n);
        if (got < 0) {
            LOG_ERROR("Reading file \"{}\" failed! {} error: {}", path.native(), got, errno);
            return 0;
        }
        return static_cast<size_t>(got);
    }

    size_t write(const std::filesystem::path& path, const uint8_t* data, size_t n) {
        if (m_fd < 0) {
            LOG_ERROR("Writing file \"{}\" failed: stream not open", path.native());
            return 0;
        }
        // A single call may take only part of the data. The count is returned, and the caller has
        // to write the rest.
        const ssize_t put = ::write(m_fd, data, n);
        return put < 0 ? 0 : static_cast<size_t>(put);
    }

    bool seek(uint64_t offset, SeekModeE mode) {
        if (m_fd < 0) return false;
        switch (mode) {
            // Offsets are unsigned, so a backward move from Current or End is passed as the
            // wrapped value: -10 converted to uint64_t becomes -10 again as off_t.
            case Begin: return ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
            case Current: ::lseek(m_fd, static_cast<off_t>(offset), SEEK_CUR); return true;
            case End: ::lseek(m_fd, static_cast<off_t>(offset), SEEK_END); return true;
        }
        zyl::_Assert(false, "fstream_linux", __LINE__);
        return false;
    }

    uint64_t position() const {
        if (m_fd < 0) return 0;
        const off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
        return pos < 0 ? 0 : static_cast<uint64_t>(pos);
    }

    // Finds the size by moving to the end and then back to the old position. The position belongs
    // to the descriptor, so no other thread may read or write through it meanwhile. A pipe or
    // terminal cannot seek and gives 0.
    uint64_t size() const {
        if (m_fd < 0) return 0;
        const off_t here = ::lseek(m_fd, 0, SEEK_CUR);
        const off_t end = ::lseek(m_fd, 0, SEEK_END);
        if (here >= 0) ::lseek(m_fd, here, SEEK_SET);
        return end < 0 ? 0 : static_cast<uint64_t>(end);
    }

    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

FStream::FStream() : m_impl(zyl::makeUnique<FStreamImpl>()) {}

FStream::FStream(std::filesystem::path path, unsigned flags) : FStream() { open(std::move(path), flags); }

// The source loses its implementation object, so a later call on it ends in the assertion in
// impl(); it can still be destroyed or assigned to.
FStream::FStream(FStream&& other) noexcept : m_impl(std::move(other.m_impl)) { takeOver(other); }

FStream& FStream::operator=(FStream&& other) noexcept {
    if (this != &other) {
        // Replacing the implementation destroys the old one, which closes the file this stream had
        // open.
        m_impl = std::move(other.m_impl);
        takeOver(other);
    }
    return *this;
}

// Defined here because destroying m_impl needs the complete FStreamImpl type.
FStream::~FStream() = default;

FStream::FStreamImpl& FStream::impl() const {
    zyl::_Assert(static_cast<bool>(m_impl), "fstream", __LINE__);
    return *m_impl;
}

// write() passes its bytes straight to the descriptor, so there is no buffer to empty; the call
// only checks that the stream has not been moved from.
void FStream::flush() { impl(); }
bool FStream::seek(uint64_t offset, SeekModeE mode) { return impl().seek(offset, mode); }
uint64_t FStream::position() const { return impl().position(); }
uint64_t FStream::size() const { return impl().size(); }
bool FStream::isOpen() const { return impl().fd() >= 0; }
void FStream::close() { impl().close(); }
size_t FStream::read(uint8_t* buffer, size_t n) { return impl().read(m_path, buffer, n); }
size_t FStream::write(const uint8_t* data, size_t n) { return impl().write(m_path, data, n); }
int FStream::fd() const { return impl().fd(); }

bool FStream::open(std::filesystem::path path, unsigned flags) {
    // Fetched first, so that a moved-from stream stops here before its path and flags change. Both
    // keep the new values even if the open then fails.
    FStreamImpl& target = impl();
    m_path = std::move(path);
    m_flags = flags;
    return target.open(m_path, flags);
}

// ---------------------------------------------------------------------------
// Whole-file helpers

std::vector<uint8_t> load(FStreamBase& stream) {
    // Reading begins at the current position while size() counts the whole file, so the stream
    // must stand at its start. For a 10-byte file at position 4 the read yields 6 bytes, which is
    // short, and the result is empty. An empty file and a failed read look the same to the caller.
    std::vector<uint8_t> buffer(static_cast<size_t>(stream.size()));
    if (buffer.empty()) return buffer;
    if (stream.read(buffer.data(), buffer.size()) != buffer.size()) buffer.clear();
    return buffer;
}

zyl::String loadString(FStreamBase& stream) {
    const std::vector<uint8_t> bytes = load(stream);
    if (bytes.empty()) return zyl::String();
    return zyl::String(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace zyl::stream

namespace zyl::string {

size_t StringStream::write(const uint8_t* data, size_t n) {
    m_text.append(reinterpret_cast<const char*>(data), n);
    return n;
}

template <>
zyl::String toString<zyl::EndLineT>(const zyl::EndLineT&) {
    // The text form of a line end is a bare LF, whereas the stream operator writes CR LF.
    return zyl::String("\n");
}

template <>
zyl::String toString<StringStream>(const StringStream& value) {
    return value.str();
}

}  // namespace zyl::string
