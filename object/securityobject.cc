/*
 * Keeps a secret as a type and an RSA cipher text, and holds the plain text only after a
 * decryption. Encryption cuts the data into chunks and turns each into one block of the key's
 * modulus size; decryption walks the same blocks and joins the results. The type and cipher text
 * travel either as Base64 text with a small header or as two message fields, and the plain text is
 * in neither. Both buffers are overwritten before they are freed, whether they are replaced,
 * cleared or destroyed with the object.
 */
#include "object/securityobject.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/mesg.h"
#include "runtime/log.h"

namespace {

constexpr int kBadKey = 68;
constexpr int kSystemFailed = 34;
constexpr int kDecryptFailure = 74;
// Each chunk leaves this many bytes of the block to the padding.
constexpr size_t kChunkReserve = 32;
// The text form starts with the type and then the cipher length, four bytes each, lowest byte
// first.
constexpr size_t kHeader = 8;

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The modulus size of an RSA key usable under the chunk rule, else 0.
size_t blockSize(const EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
    int k = EVP_PKEY_get_size(key);
    // The block must be larger than the reserve, or `encrypt` would have no room for data and
    // would divide by zero. A 2048-bit key has k = 256, which leaves 224 bytes per chunk.
    return k > static_cast<int>(kChunkReserve) ? static_cast<size_t>(k) : 0;
}

// OPENSSL_cleanse is used because a plain memset just before free may be optimized away. Pointer
// and length are reset, so a second call does nothing. The buffer must come from malloc.
void wipe(unsigned char*& bytes, size_t& length) {
    if (bytes != nullptr) {
        OPENSSL_cleanse(bytes, length);
        free(bytes);
    }
    bytes = nullptr;
    length = 0;
}

void putLE32(unsigned char* p, uint32_t v) {
    // Shifting makes the byte order independent of the machine: 260 is written as 4, 1, 0, 0.
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t getLE32(const unsigned char* p) {
    uint32_t v = 0;
    // Starts at the highest byte, so 4, 1, 0, 0 gives 1 * 256 + 4 = 260 again.
    for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

}  // namespace

SecurityObject::~SecurityObject() {
    clear();
}

void SecurityObject::clearCipher() {
    wipe(_cipher, _cipherLength);
}

void SecurityObject::clearPlain() {
    wipe(_plain, _plainLength);
}

void SecurityObject::clear() {
    clearPlain();
    clearCipher();
}

int SecurityObject::setPassword(const EVP_PKEY* key, const char* password) {
    _type = kTypePassword;
    // A null password drops the old cipher text as well, so the previous secret does not stay in
    // place after the error.
    if (password == nullptr) {
        clearCipher();
        return 24;
    }
    // The closing NUL is encrypted with the text, so an empty password still yields one block.
    return encrypt(key, reinterpret_cast<const unsigned char*>(password), strlen(password) + 1);
}

int SecurityObject::encrypt(const EVP_PKEY* key, const unsigned char* data, size_t length) {
    // The old cipher text goes first, so after any failure below the object holds none.
    clearCipher();
    size_t k = blockSize(key);
    if (k == 0) return kBadKey;
    size_t chunk = k - kChunkReserve;
    // Rounds up: with k = 256, 300 bytes give (300 + 223) / 224 = 2 chunks of 224 and 76 bytes,
    // and 512 bytes of cipher text.
    size_t chunks = (length + chunk - 1) / chunk;
    if (chunks == 0) return 0;
    // Keeps `chunks * k` from wrapping around to a buffer that is too small.
    if (chunks > SIZE_MAX / k) return kSystemFailed;
    CtxPtr ctx(EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(key), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        ERR_clear_error();
        return kBadKey;
    }
    auto* out = static_cast<unsigned char*>(malloc(chunks * k));
    if (out == nullptr) return kSystemFailed;
    size_t used = 0;
    for (size_t at = 0; at < length; at += chunk) {
        size_t n = length - at < chunk ? length - at : chunk;
        // Goes in as the room available and comes back as the bytes written. It must come back as
        // k, because `decrypt` finds the chunks by stepping k bytes at a time.
        size_t outLength = k;
        int r = EVP_PKEY_encrypt(ctx.get(), out + used, &outLength, data + at, n);
        if (r <= 0 || outLength != k) {
            const char* reason = ERR_reason_error_string(ERR_peek_last_error());
            log(0, "Warning: SecurityObject::crypt failed, result = %d, %s", r,
                reason != nullptr ? reason : "");
            ERR_clear_error();
            // A cipher text with a chunk left out would decrypt to a wrong
            // secret without any error: keep none.
            free(out);
            return kSystemFailed;
        }
        used += k;
    }
    _cipher = out;
    _cipherLength = used;
    return 0;
}

// An empty cipher text with a usable key succeeds and gives an empty, NUL-ended plain text. A
// length that is not a multiple of k is refused before any block is tried.
int SecurityObject::decrypt(const EVP_PKEY* key) {
    clearPlain();
    size_t k = blockSize(key);
    bool ok = k != 0 && _cipherLength % k == 0;
    CtxPtr ctx;
    if (ok) {
        ctx.reset(EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(key), nullptr));
        ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) > 0 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0;
    }
    if (ok) {
        // Newer OpenSSL answers a bad padding with random bytes instead of an
        // error; a wrong key must fail here. Older releases ignore the setting.
        unsigned int implicitRejection = 0;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection),
                               OSSL_PARAM_construct_end()};
        // The mark lets the errors of a refused setting be dropped without losing those queued
        // earlier.
        ERR_set_mark();
        EVP_PKEY_CTX_set_params(ctx.get(), params);
        ERR_pop_to_mark();
    }
    // One block that holds every decrypted chunk, so that no copy of the plain
    // text is left behind by growing it, and a NUL after it.
    unsigned char* plain = nullptr;
    size_t capacity = 0;
    if (ok) {
        capacity = _cipherLength + 1;
        plain = static_cast<unsigned char*>(malloc(capacity));
        ok = plain != nullptr;
    }
    size_t used = 0;
    for (size_t at = 0; ok && at < _cipherLength; at += k) {
        // No chunk yields more than k bytes, so `used` never passes `at` and at least k bytes
        // remain for the next block. With 512 cipher bytes and 224 already decrypted, 513 - 1 -
        // 224 = 288 are left.
        size_t outLength = capacity - 1 - used;
        ok = EVP_PKEY_decrypt(ctx.get(), plain + used, &outLength, _cipher + at, k) > 0 &&
             outLength <= k;
        if (ok) used += outLength;
    }
    if (!ok) {
        // One answer for every cause: the reason could tell a prober about the
        // padding.
        ERR_clear_error();
        // Earlier chunks may already be decrypted when a later one fails, so the whole capacity is
        // wiped, not just `used` bytes.
        wipe(plain, capacity);
        log(0, "Warning: SecurityObject::decrypt failed");
        return kDecryptFailure;
    }
    plain[used] = 0;
    _plain = plain;
    _plainLength = used;
    return 0;
}

// The text belongs to the object and lasts until the next decryption, a clear or the object's end.
// Each call decrypts anew.
const char* SecurityObject::getPassword(const EVP_PKEY* key) {
    if (decrypt(key) != 0) return nullptr;
    return reinterpret_cast<const char*>(_plain);
}

char* SecurityObject::getAsString() const {
    std::string raw(kHeader, '\0');
    putLE32(reinterpret_cast<unsigned char*>(raw.data()), static_cast<uint32_t>(_type));
    // With a type of 1 and 256 cipher bytes the header is 1, 0, 0, 0, 0, 1, 0, 0.
    putLE32(reinterpret_cast<unsigned char*>(raw.data()) + 4, static_cast<uint32_t>(_cipherLength));
    if (_cipherLength > 0) raw.append(reinterpret_cast<const char*>(_cipher), _cipherLength);

    // By default this filter breaks its output into lines of 64 characters; `fromString` reads
    // with the same default.
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (b64 == nullptr || mem == nullptr) {
        // The two are not chained yet, so each is freed by itself. After the push, BIO_free_all
        // releases both.
        BIO_free(b64);
        BIO_free(mem);
        return nullptr;
    }
    BIO* chain = BIO_push(b64, mem);
    char* text = nullptr;
    // The flush writes the last incomplete Base64 group; without it the end of the text would be
    // missing.
    if (BIO_write(chain, raw.data(), static_cast<int>(raw.size())) ==
            static_cast<int>(raw.size()) &&
        BIO_flush(chain) == 1) {
        char* data = nullptr;
        // `data` points into the memory BIO and has no closing NUL, so it is copied and ended
        // before the chain is freed.
        long n = BIO_get_mem_data(mem, &data);
        text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (text != nullptr) {
            if (n > 0) memcpy(text, data, static_cast<size_t>(n));
            text[n] = 0;
        }
    }
    BIO_free_all(chain);
    return text;
}

// Returns a new object that the caller owns, or null when the text is null, too long or does not
// hold a full header and the declared bytes.
SecurityObject* SecurityObject::fromString(const char* text) {
    if (text == nullptr) return nullptr;
    size_t textLength = strlen(text);
    if (textLength > INT32_MAX) return nullptr;
    BIO* mem = BIO_new_mem_buf(text, static_cast<int>(textLength));
    BIO* b64 = BIO_new(BIO_f_base64());
    if (b64 == nullptr || mem == nullptr) {
        BIO_free(b64);
        BIO_free(mem);
        return nullptr;
    }
    BIO* chain = BIO_push(b64, mem);
    // Base64 never decodes to more bytes than it has characters.
    std::string raw(textLength + 1, '\0');
    size_t got = 0;
    for (;;) {
        int n = BIO_read(chain, raw.data() + got, static_cast<int>(raw.size() - got));
        // The end of the text and a decoding error both stop the loop; the length checks below
        // decide whether enough arrived.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == raw.size()) break;
    }
    BIO_free_all(chain);
    if (got < kHeader) return nullptr;
    auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    uint32_t declared = getLE32(p + 4);
    // `got` is at least 8 here, so the subtraction cannot wrap. With 264 decoded bytes a declared
    // length of 256 passes and 257 is refused; bytes beyond the declared length are ignored.
    if (declared > got - kHeader) return nullptr;
    auto* so = new SecurityObject();
    so->_type = static_cast<int>(getLE32(p));
    if (declared > 0) {
        so->_cipher = static_cast<unsigned char*>(malloc(declared));
        memcpy(so->_cipher, p + kHeader, declared);
        so->_cipherLength = declared;
    }
    return so;
}

// Operation 1 writes the object, and any other value reads a new one.
int SecurityObjectXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* so = static_cast<const SecurityObject*>(*object);
        m->writeInt32Field(1, so->_type);
        m->writeBytesField(2, so->_cipherLength, reinterpret_cast<const char*>(so->_cipher));
        return 0;
    }
    int type = 0;
    size_t length = 0;
    char* bytes = nullptr;
    int bad = m->readInt32Field(1, type);
    bad |= m->readBytesField(2, length, bytes);
    // Either failed read or an error on the message ends the translation. The bytes may have
    // arrived already, so they are released, and `*object` is not set.
    if (bad != 0 || m->getError() != 0) {
        MessageBase::freeBytes(bytes);
        return -1;
    }
    auto* so = new SecurityObject();
    so->_type = type;
    // Takes over the buffer that was read, without a copy, so it must not be released here.
    so->_cipher = reinterpret_cast<unsigned char*>(bytes);
    so->_cipherLength = length;
    *object = so;
    return 0;
}
