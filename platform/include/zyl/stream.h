#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zyl/color.h"
#include "zyl/string.h"
#include "zyl/string_conv.h"
#include "zyl/unique_ptr.h"

namespace zyl {

struct HexT {};
struct DecT {};
struct OctT {};
struct EndLineT {};

// Sets an output stream's precision.
struct Precision {
    explicit Precision(int64_t value) : value(value) {}
    int64_t value;
};

extern const HexT hex;
extern const DecT dec;
extern const OctT oct;
extern const EndLineT endl;

}  // namespace zyl

namespace zyl::stream {

class StreamBase {
public:
    enum SeekModeE : uint32_t { Begin = 0, Current = 1, End = 2 };

protected:
    ~StreamBase() = default;
};

class IStreamBase : public virtual StreamBase {
public:
    virtual ~IStreamBase() = default;
    virtual void flush() = 0;
    virtual bool seek(uint64_t offset, SeekModeE mode) = 0;
    virtual uint64_t position() const = 0;
    virtual uint64_t size() const = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual size_t read(uint8_t* buffer, size_t n) = 0;
};

class OStreamBase : public virtual StreamBase {
public:
    enum BaseE : uint32_t { Decimal = 0, Hexadecimal = 1, Octal = 2 };

    virtual ~OStreamBase() = default;
    virtual void flush() = 0;
    virtual bool seek(uint64_t offset, SeekModeE mode) = 0;
    virtual uint64_t position() const = 0;
    virtual uint64_t size() const = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual size_t write(const uint8_t* data, size_t n) = 0;
    // "Data dump [n]:" and rows of hex bytes with their printable characters.
    virtual void dump(const uint8_t* data, size_t n, size_t bytesPerRow, bool upperCase);
    virtual void fill(char c, size_t n);

    // Non-null text only.
    size_t write(const char* text, size_t n);
    size_t write(char* text, size_t n);

    uint32_t base() const { return m_base; }
    int64_t precision() const { return m_precision; }

    OStreamBase& operator<<(bool value);
    OStreamBase& operator<<(char value);
    OStreamBase& operator<<(const char* text);
    OStreamBase& operator<<(char* text);
    OStreamBase& operator<<(unsigned char value);
    OStreamBase& operator<<(short value);
    OStreamBase& operator<<(unsigned short value);
    OStreamBase& operator<<(int value);
    OStreamBase& operator<<(unsigned int value);
    OStreamBase& operator<<(long value);
    OStreamBase& operator<<(unsigned long value);
    OStreamBase& operator<<(long long value);
    OStreamBase& operator<<(unsigned long long value);
    OStreamBase& operator<<(float value);
    OStreamBase& operator<<(const std::string& text);
    OStreamBase& operator<<(const zyl::String& text);
    OStreamBase& operator<<(const std::filesystem::path& path);
    OStreamBase& operator<<(zyl::ClrE colour);
    OStreamBase& operator<<(const EndLineT&);
    OStreamBase& operator<<(const HexT&);
    OStreamBase& operator<<(const DecT&);
    OStreamBase& operator<<(const OctT&);
    OStreamBase& operator<<(const Precision& precision);

protected:
    uint32_t m_base = Decimal;
    int64_t m_precision = 10;
};

class FStreamObserver;

// Abstract file stream.
class FStreamBase : public virtual IStreamBase, public virtual OStreamBase {
public:
    // Open flags; bits combine.
    enum FlagE : unsigned {
        NonBlock = 0x01,
        Read = 0x02,
        Write = 0x04,
        NoCtty = 0x08,
        NoDelay = 0x10,
        Append = 0x20,
        Truncate = 0x40,
        Create = 0x80,
    };

    FStreamBase() = default;
    FStreamBase(const FStreamBase&) = delete;
    FStreamBase& operator=(const FStreamBase&) = delete;
    // Tells every observer that the stream is gone.
    ~FStreamBase() override;

    void flush() override = 0;
    bool seek(uint64_t offset, SeekModeE mode) override = 0;
    uint64_t position() const override = 0;
    uint64_t size() const override = 0;
    bool isOpen() const override = 0;
    void close() override = 0;
    size_t read(uint8_t* buffer, size_t n) override = 0;
    virtual bool open(std::filesystem::path path, unsigned flags) = 0;
    size_t write(const uint8_t* data, size_t n) override = 0;
    using OStreamBase::write;

    const std::filesystem::path& path() const { return m_path; }
    unsigned flags() const { return m_flags; }

protected:
    // Takes over the other stream's path, flags and observers.
    void takeOver(FStreamBase& other);

    std::filesystem::path m_path;
    unsigned m_flags = 0;

private:
    friend class FStreamObserver;
    void attach(FStreamObserver* observer);
    void detach(FStreamObserver* observer);

    std::vector<FStreamObserver*> m_observers;
};

// File stream over a POSIX descriptor.
class FStream : public FStreamBase {
public:
    class FStreamImpl;

    FStream();
    FStream(std::filesystem::path path, unsigned flags);
    FStream(FStream&& other) noexcept;
    FStream& operator=(FStream&& other) noexcept;
    ~FStream() override;

    void flush() override;
    bool seek(uint64_t offset, SeekModeE mode) override;
    uint64_t position() const override;
    uint64_t size() const override;
    bool isOpen() const override;
    void close() override;
    size_t read(uint8_t* buffer, size_t n) override;
    // Stores path and flags and opens; a descriptor already held is closed first.
    bool open(std::filesystem::path path, unsigned flags) override;
    size_t write(const uint8_t* data, size_t n) override;
    using OStreamBase::write;

    explicit operator bool() const { return isOpen(); }
    // The descriptor, -1 while closed.
    int fd() const;

private:
    FStreamImpl& impl() const;

    zyl::UniquePtr<FStreamImpl> m_impl;
};

// Watches a file stream's lifetime.
class FStreamObserver {
public:
    explicit FStreamObserver(FStreamBase& stream);
    FStreamObserver(FStreamObserver&& other);
    FStreamObserver& operator=(FStreamObserver&& other);
    FStreamObserver(const FStreamObserver&) = delete;
    FStreamObserver& operator=(const FStreamObserver&) = delete;
    virtual ~FStreamObserver();

    bool alive() const { return m_alive; }
    explicit operator bool() const { return m_alive; }
    FStreamBase& file() const;

private:
    friend class FStreamBase;

    bool m_alive;
    FStreamBase* m_stream;
};

// Null input.
class IStream : public IStreamBase {
public:
    void flush() override {}
    bool seek(uint64_t, SeekModeE) override { return false; }
    uint64_t position() const override { return 0; }
    uint64_t size() const override { return 0; }
    bool isOpen() const override { return true; }
    void close() override {}
    size_t read(uint8_t*, size_t) override { return 0; }
};

// Standard output.
class OStream : public OStreamBase {
public:
    void flush() override;
    bool seek(uint64_t, SeekModeE) override { return false; }
    uint64_t position() const override { return 0; }
    uint64_t size() const override { return 0; }
    bool isOpen() const override { return true; }
    void close() override {}
    size_t write(const uint8_t* data, size_t n) override;
    using OStreamBase::write;
};

// The whole file from the current position in one read; empty on a short read.
std::vector<uint8_t> load(FStreamBase& stream);
zyl::String loadString(FStreamBase& stream);

}  // namespace zyl::stream

namespace zyl {
extern stream::IStream cin;
extern stream::OStream cout;
}  // namespace zyl

namespace zyl::string {

// Output stream collecting text in memory.
class StringStream : public zyl::stream::OStreamBase {
public:
    void flush() override {}
    bool seek(uint64_t, SeekModeE) override { return false; }
    uint64_t position() const override { return m_text.size(); }
    uint64_t size() const override { return m_text.size(); }
    bool isOpen() const override { return true; }
    void close() override {}
    size_t write(const uint8_t* data, size_t n) override;
    using OStreamBase::write;

    const std::string& text() const { return m_text; }
    zyl::String str() const { return zyl::String(m_text.data(), m_text.size()); }

private:
    std::string m_text;
};

template <>
zyl::String toString<zyl::EndLineT>(const zyl::EndLineT& value);
template <>
zyl::String toString<StringStream>(const StringStream& value);

}  // namespace zyl::string
