/*
 * Generates, loads, copies and stores RSA or EC key pairs. Generation builds the OpenSSL key first
 * and derives both PEM texts from it; loading puts the PEM text in m_private_pem first and lets
 * readKey() parse it. Both paths end in readKeySizeAlgo() and set m_is_valid last, so a failure
 * part way leaves an invalid object with a null key and no PEM. Copying goes through an
 * unencrypted PEM and parses it again, which gives each object its own key to free. Signing is
 * passed on to the free functions of the signature code.
 */
#include "tools/x509/private_key.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "tools/x509/openssl_utils.h"
#include "tools/x509/signature.h"

namespace ocpp::x509 {

namespace {

/** Curve NIDs by curve index */
const int EC_CURVES[] = {NID_X9_62_prime256v1, NID_secp256k1,       NID_secp384r1,      NID_secp521r1,
                         NID_brainpoolP256t1,  NID_brainpoolP384t1, NID_brainpoolP512t1};

/** Largest RSA modulus OpenSSL accepts for its operations */
constexpr unsigned int RSA_MAX_BITS = 16384;

/** Hands the passphrase to OpenSSL; never falls back to a terminal prompt */
int passphraseCallback(char* buf, int size, int /*rwflag*/, void* user) {
    const auto* passphrase = static_cast<const std::string*>(user);
    // A passphrase longer than OpenSSL's buffer is refused rather than cut short. Returning -1
    // makes the decryption fail, so an encrypted PEM with an empty passphrase does not load.
    if ((passphrase == nullptr) || passphrase->empty() || (size <= 0) ||
        (passphrase->size() > static_cast<size_t>(size))) {
        return -1;
    }
    std::memcpy(buf, passphrase->data(), passphrase->size());
    return static_cast<int>(passphrase->size());
}

std::string publicPemOf(EVP_PKEY* key) {
    detail::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || (PEM_write_bio_PUBKEY(bio.get(), key) != 1)) {
        return std::string();
    }
    return detail::bioToString(bio.get());
}

// An empty passphrase selects the call without a cipher, which writes plain PKCS#8. The result is
// empty on failure, which callers use as their error test.
std::string privatePemOf(EVP_PKEY* key, const std::string& passphrase) {
    detail::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || (passphrase.size() > static_cast<size_t>(INT_MAX))) {
        return std::string();
    }
    int ok;
    if (passphrase.empty()) {
        ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        // OpenSSL only reads the passphrase
        ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(),
                                           const_cast<char*>(passphrase.data()),
                                           static_cast<int>(passphrase.size()), nullptr, nullptr);
    }
    return (ok == 1) ? detail::bioToString(bio.get()) : std::string();
}

bool writeAll(int fd, const std::string& data) {
    size_t written = 0;
    // write() may accept only part of the data, so the loop resumes after the bytes already
    // written. A return of 0 counts as failure, which keeps the loop from spinning.
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if ((n < 0) && (errno == EINTR)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

/** A folder only this user (or root) can change */
bool isPrivateFolder(int dir_fd) {
    // Mode 0755 passes and 0775 does not. A world-writable folder with the sticky bit, mode 1777,
    // is refused as well.
    struct stat st;
    return (::fstat(dir_fd, &st) == 0) && S_ISDIR(st.st_mode) &&
           ((st.st_uid == ::geteuid()) || (st.st_uid == 0)) && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

/** Writes the text into a new 0600 file of the folder, then renames it to the name */
bool writePrivateFile(const std::filesystem::path& path, const std::string& text) {
    // A path ending in a slash has an empty filename, so it is rejected here along with the two
    // dot entries.
    const std::string name = path.filename().string();
    if (name.empty() || (name == ".") || (name == "..")) {
        return false;
    }
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // The open descriptor pins the folder: the privacy check, the creation, the rename and the
    // cleanup all act on this same directory even if its path is changed meanwhile.
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        return false;
    }
    bool ok = isPrivateFolder(dir_fd);

    std::string temp_name;
    int fd = -1;
    // Only a name collision (EEXIST) leads to another attempt, up to 8 in all; other errors end
    // the loop through ok.
    for (int attempt = 0; ok && (fd < 0) && (attempt < 8); attempt++) {
        unsigned char random[8];
        if (RAND_bytes(random, sizeof(random)) != 1) {
            ok = false;
            break;
        }
        // For "key.pem" this gives ".key.pem.", 16 random hexadecimal digits and ".tmp".
        temp_name = "." + name + "." + detail::toHex(random, sizeof(random), "") + ".tmp";
        fd = ::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
        if ((fd < 0) && (errno != EEXIST)) {
            ok = false;
        }
    }
    ok = ok && (fd >= 0);
    if (ok) {
        // fchmod() sets exactly 0600 whatever the umask removed at creation. The data is synced
        // before the rename, so that after a crash the final name does not refer to a partly
        // written key.
        ok = (::fchmod(fd, S_IRUSR | S_IWUSR) == 0) && writeAll(fd, text) && (::fsync(fd) == 0);
        // close() stands first so that the descriptor is closed even when an earlier step failed.
        ok = (::close(fd) == 0) && ok;
        // Both names lie in one folder, so the rename replaces the target in one step and readers
        // see either the old or the new file. A symbolic link at the target is itself replaced,
        // not followed.
        ok = ok && (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) == 0);
        if (!ok) {
            ::unlinkat(dir_fd, temp_name.c_str(), 0);
        } else {
            ::fsync(dir_fd);
        }
    }
    ::close(dir_fd);
    return ok;
}

}  // namespace

PrivateKey::PrivateKey(Type type, unsigned int size_or_curve, const std::string& passphrase)
    : m_is_valid(false),
      m_private_pem(),
      m_public_pem(),
      m_size(0),
      m_algo(),
      m_curve(),
      m_openssl_object(nullptr) {
    detail::ErrorStackGuard errors;
    detail::EvpPkeyCtxPtr ctx;
    if (type == Type::EC) {
        // Curve indexes 0 to 6 are valid; 7 and above leave the object invalid.
        if (size_or_curve >= (sizeof(EC_CURVES) / sizeof(EC_CURVES[0]))) {
            return;
        }
        ctx.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
        if (!ctx || (EVP_PKEY_keygen_init(ctx.get()) != 1) ||
            (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), EC_CURVES[size_or_curve]) != 1)) {
            return;
        }
    } else {
        // Checked before the cast to int, where a value such as 4294967295 would turn into -1.
        if (size_or_curve > RSA_MAX_BITS) {
            return;
        }
        ctx.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
        if (!ctx || (EVP_PKEY_keygen_init(ctx.get()) != 1) ||
            (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(size_or_curve)) != 1)) {
            return;
        }
    }

    EVP_PKEY* raw = nullptr;
    if ((EVP_PKEY_keygen(ctx.get(), &raw) != 1) || (raw == nullptr)) {
        EVP_PKEY_free(raw);
        return;
    }
    detail::EvpPkeyPtr key(raw);
    std::string private_pem = privatePemOf(key.get(), passphrase);
    std::string public_pem = publicPemOf(key.get());
    // Members are filled only once both PEM texts exist; until then the local smart pointer frees
    // the key on an early return.
    if (private_pem.empty() || public_pem.empty()) {
        return;
    }
    m_private_pem = std::move(private_pem);
    m_public_pem = std::move(public_pem);
    readKeySizeAlgo(key.get());
    m_openssl_object = key.release();
    m_is_valid = true;
}

PrivateKey::PrivateKey(const std::string& pem_private_key, const std::string& passphrase)
    : m_is_valid(false),
      m_private_pem(pem_private_key),
      m_public_pem(),
      m_size(0),
      m_algo(),
      m_curve(),
      m_openssl_object(nullptr) {
    // The text may be encrypted, and it stays stored as given once the key has loaded.
    readKey(passphrase);
}

PrivateKey::PrivateKey(const std::filesystem::path& pem_file, const std::string& passphrase)
    : m_is_valid(false),
      m_private_pem(),
      m_public_pem(),
      m_size(0),
      m_algo(),
      m_curve(),
      m_openssl_object(nullptr) {
    if (detail::readWholeFile(pem_file, m_private_pem)) {
        readKey(passphrase);
    }
}

// The passphrase is not kept in the object, so an encrypted m_private_pem could not be parsed
// again; the copy starts from a PEM written out of the source's key object. A source without a key
// yields an invalid copy.
PrivateKey::PrivateKey(const PrivateKey& copy)
    : m_is_valid(false),
      m_private_pem(copy.privatePemUnencrypted()),
      m_public_pem(),
      m_size(0),
      m_algo(),
      m_curve(),
      m_openssl_object(nullptr) {
    readKey(std::string());
}

PrivateKey& PrivateKey::operator=(const PrivateKey& copy) {
    // Without this test, self-assignment would replace an encrypted stored PEM with an unencrypted
    // one.
    if (this != &copy) {
        // The copy is complete before the swaps begin. Afterwards tmp holds the previous key and
        // frees it when it goes out of scope.
        PrivateKey tmp(copy);
        std::swap(m_is_valid, tmp.m_is_valid);
        std::swap(m_private_pem, tmp.m_private_pem);
        std::swap(m_public_pem, tmp.m_public_pem);
        std::swap(m_size, tmp.m_size);
        std::swap(m_algo, tmp.m_algo);
        std::swap(m_curve, tmp.m_curve);
        std::swap(m_openssl_object, tmp.m_openssl_object);
    }
    return *this;
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(m_openssl_object); }

std::string PrivateKey::privatePemUnencrypted() const {
    if (m_openssl_object == nullptr) {
        return std::string();
    }
    detail::ErrorStackGuard errors;
    // Written from the key object, because the stored PEM may be encrypted.
    return privatePemOf(m_openssl_object, std::string());
}

bool PrivateKey::privateToFile(const std::filesystem::path& path) const {
    // What gets written is the stored text, so a key created or loaded with encryption stays
    // encrypted on disk.
    if (m_private_pem.empty()) {
        return false;
    }
    detail::ErrorStackGuard errors;
    return writePrivateFile(path, m_private_pem);
}

bool PrivateKey::publicToFile(const std::filesystem::path& path) const {
    std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        return false;
    }
    file.write(m_public_pem.data(), static_cast<std::streamsize>(m_public_pem.size()));
    // Closing flushes the buffer, so a late write error still shows in the fail() test below.
    file.close();
    return !file.fail();
}

std::vector<uint8_t> PrivateKey::sign(const void* data, size_t size, Sha2::Type sha) const {
    // The qualified name is needed because the member sign() hides the free functions. A null key
    // gives an empty signature.
    return ocpp::x509::sign(data, size, sha, m_openssl_object);
}

std::vector<uint8_t> PrivateKey::sign(const std::string& filepath, Sha2::Type sha) const {
    return ocpp::x509::sign(filepath, sha, m_openssl_object);
}

// Parses m_private_pem, which must be set beforehand. It overwrites m_openssl_object without
// freeing it, so it may run only while that pointer is null, as in the constructors.
void PrivateKey::readKey(const std::string& passphrase) {
    detail::ErrorStackGuard errors;
    detail::BioPtr bio = detail::memoryBio(m_private_pem);
    EVP_PKEY* key = nullptr;
    if (bio) {
        // The callback only reads the passphrase
        key = PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback,
                                      const_cast<std::string*>(&passphrase));
    }
    std::string public_pem = key ? publicPemOf(key) : std::string();
    if ((key == nullptr) || public_pem.empty()) {
        EVP_PKEY_free(key);
        // Text that did not parse is dropped, so an invalid object never offers it through
        // privatePem().
        m_private_pem.clear();
        return;
    }
    m_public_pem = std::move(public_pem);
    readKeySizeAlgo(key);
    m_openssl_object = key;
    m_is_valid = true;
}

// The size is in bits: 2048 for a 2048-bit RSA modulus, 256 for prime256v1. The curve name stays
// empty for keys that are not EC.
void PrivateKey::readKeySizeAlgo(EVP_PKEY* key) {
    int bits = EVP_PKEY_get_bits(key);
    m_size = (bits > 0) ? static_cast<unsigned int>(bits) : 0;
    int base = EVP_PKEY_get_base_id(key);
    m_algo = detail::shortName(EVP_PKEY_type(base));
    m_curve.clear();
    if (base == EVP_PKEY_EC) {
        char curve[64] = {};
        size_t length = 0;
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof(curve), &length) ==
            1) {
            // The length is capped at 63, the most the buffer holds beside its terminator.
            m_curve.assign(curve, std::min(length, sizeof(curve) - 1));
        }
    }
}

}  // namespace ocpp::x509
