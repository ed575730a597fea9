/*
 * Exercises an RSA-encrypted password holder against real OpenSSL keys: encrypting, decrypting,
 * the base64 text form and the message form. A password goes in as a C string, is split into
 * chunks that each become one RSA block, and comes back through getPassword with the matching
 * private key. The fixture loads two keys and registers the translator before each test, since the
 * tests that call decode need it. The small BIO helpers take the text form apart independently, so
 * the byte layout is checked and not only the round trip.
 */
#include "object/securityobject.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "object/registry.h"
#include "tests/object/record_util.h"

using namespace testutil;

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A file that cannot be opened yields an empty string and no error. For a key file this ends as a
// null key, which the fixture's assertions catch.
std::string readFile(const std::string& name) {
    std::ifstream in(std::string(VANTREL_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The two 2048-bit fixture keys (private, so they decrypt as well).
KeyPtr loadKey(const std::string& name) {
    std::string pem = readFile(name);
    // The memory BIO reads pem in place without copying it, so pem has to outlive bio.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return KeyPtr(key);
}

// Returns an empty string when nothing decodes, because BIO_read then gives zero or a negative
// count.
std::string decodeBase64(const std::string& text) {
    // A length of -1 makes OpenSSL take the text up to its NUL, which std::string::data()
    // supplies.
    BIO* chain = BIO_push(BIO_new(BIO_f_base64()), BIO_new_mem_buf(text.data(), -1));
    // Base64 decodes to fewer bytes than its text holds, so the text's size is enough room for the
    // single read.
    std::string out(text.size(), '\0');
    int n = BIO_read(chain, out.data(), static_cast<int>(out.size()));
    BIO_free_all(chain);
    out.resize(n > 0 ? n : 0);
    return out;
}

// The text comes back in a malloc'd buffer owned by the caller, hence the copy and the free. A
// null result reads as an empty string here.
std::string asString(const SecurityObject& so) {
    char* t = so.getAsString();
    std::string s = t != nullptr ? t : "";
    free(t);
    return s;
}

class SecurityObjectTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can use both keys
    // without checking them again.
    void SetUp() override {
        MessageBase::registerObjectXlator(kIdSecurityObject, SecurityObjectXlator);
        a = loadKey("key_a.pem");
        b = loadKey("key_b.pem");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }
    KeyPtr a, b;
};

TEST_F(SecurityObjectTest, ShortPasswordIsOneBlockWithLittleEndianHeader) {
    SecurityObject so;
    ASSERT_EQ(so.setPassword(a.get(), "hello"), 0);
    EXPECT_EQ(so.getType(), 1);
    EXPECT_EQ(so.getCipherLength(), 256u);
    EXPECT_EQ(so.getPlainText(), nullptr);

    std::string text = asString(so);
    // Lines of 64 characters, each ended by a newline, the last one shorter.
    for (size_t at = 0; at + 65 <= text.size(); at += 65) EXPECT_EQ(text[at + 64], '\n') << at;
    EXPECT_EQ(text.back(), '\n');
    std::string raw = decodeBase64(text);
    // 8 header bytes plus one 256-byte block. The header is the type, then the cipher length, four
    // bytes each with the low byte first: 256 is 00 01 00 00.
    ASSERT_EQ(raw.size(), 264u);
    EXPECT_EQ(toHex(raw.substr(0, 8)), "01 00 00 00 00 01 00 00");
    EXPECT_EQ(raw.substr(8), std::string(reinterpret_cast<const char*>(so.getCipherText()), 256));

    const char* password = so.getPassword(a.get());
    ASSERT_NE(password, nullptr);
    // The stored plain text includes the terminating NUL, so "hello" counts as 6.
    EXPECT_EQ(so.getPlainLength(), 6u);
    EXPECT_EQ(std::string(password, 6), std::string("hello\0", 6));
}

TEST_F(SecurityObjectTest, SecretLongerThanAChunkTakesTwoBlocks) {
    std::string secret(299, 'z');  // 300 bytes with the NUL: chunks of 224 and 76
    SecurityObject so;
    ASSERT_EQ(so.setPassword(a.get(), secret.c_str()), 0);
    EXPECT_EQ(so.getCipherLength(), 512u);
    const char* back = so.getPassword(a.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(so.getPlainLength(), 300u);
    EXPECT_EQ(std::string(back), secret);

    // The object rebuilt from text starts from the cipher text alone, so its getPassword has to
    // decrypt both blocks by itself.
    std::unique_ptr<SecurityObject> copy(SecurityObject::fromString(asString(so).c_str()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getCipherLength(), 512u);
    EXPECT_STREQ(copy->getPassword(a.get()), secret.c_str());
}

TEST_F(SecurityObjectTest, ChunksLeaveThirtyTwoBytesOfEachBlock) {
    // Under a 2048-bit key a chunk holds 224 bytes: 224 with the NUL is one
    // block, 225 two.
    const struct {
        size_t withNul;
        size_t cipher;
    } cases[] = {{1, 256}, {224, 256}, {225, 512}, {448, 512}, {449, 768}};
    for (const auto& c : cases) {
        // The first case gives an empty password: its NUL alone still takes a whole block. At the
        // other end 449 is 224 + 224 + 1, so one byte opens a third block and the length is 768.
        std::string secret(c.withNul - 1, 'q');
        SecurityObject so;
        ASSERT_EQ(so.setPassword(a.get(), secret.c_str()), 0) << c.withNul;
        EXPECT_EQ(so.getCipherLength(), c.cipher) << c.withNul;
        EXPECT_STREQ(so.getPassword(a.get()), secret.c_str()) << c.withNul;
    }
}

// encrypt takes raw bytes with no NUL among them. The length must stay 3, yet the buffer must
// still be readable as a C string.
TEST_F(SecurityObjectTest, PlainTextWithoutNulIsStillTerminated) {
    SecurityObject so;
    ASSERT_EQ(so.encrypt(a.get(), reinterpret_cast<const unsigned char*>("abc"), 3), 0);
    ASSERT_EQ(so.decrypt(a.get()), 0);
    ASSERT_EQ(so.getPlainLength(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(so.getPlainText())), "abc");
}

TEST_F(SecurityObjectTest, WrongKeyGivesDecryptFailureAndNoPassword) {
    // A stored cipher text of "secret" under key b, so the outcome is fixed.
    std::unique_ptr<SecurityObject> so(
        SecurityObject::fromString(readFile("secret_for_key_b.txt").c_str()));
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->getType(), 1);
    ASSERT_EQ(so->getCipherLength(), 256u);
    EXPECT_EQ(so->decrypt(a.get()), 74);
    EXPECT_EQ(so->getPlainText(), nullptr);
    // The failed attempts come before the good one on purpose: they must leave the cipher text in
    // place, so that key b can still open it.
    EXPECT_EQ(so->getPassword(a.get()), nullptr);
    EXPECT_STREQ(so->getPassword(b.get()), "secret");
    // The text form reads back to the same text.
    std::string stored = readFile("secret_for_key_b.txt");
    EXPECT_EQ(asString(*so), stored);
}

TEST_F(SecurityObjectTest, CipherTextCutShortOfABlockFails) {
    SecurityObject so;
    ASSERT_EQ(so.setPassword(a.get(), "pw"), 0);
    std::string cipher(reinterpret_cast<const char*>(so.getCipherText()), 255);
    // Built as a message with field 1 the type and field 2 the cipher text, which lets the length
    // be 255, one byte short of a block.
    std::unique_ptr<Translatable> cut(
        decode(99, object(99, field(1, int32Value(1)) + field(2, bytesValue(cipher)))));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(static_cast<SecurityObject*>(cut.get())->decrypt(a.get()), 74);
}

TEST_F(SecurityObjectTest, KeysThatAreNotRsaAreRefused) {
    KeyPtr ec(EVP_EC_gen("P-256"));
    ASSERT_NE(ec, nullptr);
    SecurityObject so;
    ASSERT_EQ(so.setPassword(a.get(), "pw"), 0);
    // A refused key also drops the cipher text of the earlier successful call, so a stale password
    // cannot remain. That is why the password is set again before decrypt is tried with the EC
    // key.
    EXPECT_EQ(so.setPassword(ec.get(), "pw"), 68);
    EXPECT_EQ(so.getCipherLength(), 0u);
    EXPECT_EQ(so.getCipherText(), nullptr);
    EXPECT_EQ(so.setPassword(nullptr, "pw"), 68);
    ASSERT_EQ(so.setPassword(a.get(), "pw"), 0);
    EXPECT_EQ(so.decrypt(ec.get()), 74);
}

TEST_F(SecurityObjectTest, FromStringRefusesShortOrOverlongDeclarations) {
    auto base64 = [](const std::string& raw) {
        BIO* mem = BIO_new(BIO_s_mem());
        BIO* chain = BIO_push(BIO_new(BIO_f_base64()), mem);
        BIO_write(chain, raw.data(), static_cast<int>(raw.size()));
        (void)BIO_flush(chain);
        char* data = nullptr;
        // The pointer refers to memory owned by the BIO, so the bytes are copied before the chain
        // is freed. The flush beforehand writes out the last, incomplete base64 group.
        long n = BIO_get_mem_data(mem, &data);
        std::string out(data, n);
        BIO_free_all(chain);
        return out;
    };
    // The explicit size of 8 keeps the embedded NULs. It reads as type 1 and a declared length of
    // 3.
    std::string header = std::string("\x01\0\0\0\x03\0\0\0", 8);
    const struct {
        std::string raw;
        bool accepted;
    } cases[] = {
        {"", false},
        {header.substr(0, 7), false},
        {header + "ab", false},  // declares 3 bytes, holds 2
        {header + "abc", true},
        {header + "abcd", true},  // bytes after the declared length are not taken
        {std::string("\x01\0\0\0\xff\xff\xff\xff", 8) + "abc", false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<SecurityObject> so(SecurityObject::fromString(base64(c.raw).c_str()));
        EXPECT_EQ(so != nullptr, c.accepted) << toHex(c.raw);
        if (so) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(so->getCipherText()), 3), "abc");
        }
    }
    EXPECT_EQ(SecurityObject::fromString(nullptr), nullptr);
}

TEST_F(SecurityObjectTest, MessageCarriesTypeAndCipherTextOnly) {
    SecurityObject so;
    ASSERT_EQ(so.setPassword(a.get(), "pw"), 0);
    // Decrypting first puts plain text into the object, so the comparison below proves that
    // encoding leaves it out.
    ASSERT_NE(so.getPassword(a.get()), nullptr);
    std::string cipher(reinterpret_cast<const char*>(so.getCipherText()), so.getCipherLength());
    std::string expected = object(99, field(1, int32Value(1)) + field(2, bytesValue(cipher)));
    EXPECT_EQ(encode(99, &so), expected);

    std::unique_ptr<Translatable> back(decode(99, expected));
    ASSERT_NE(back, nullptr);
    auto* copy = static_cast<SecurityObject*>(back.get());
    EXPECT_EQ(copy->getPlainText(), nullptr);
    EXPECT_STREQ(copy->getPassword(a.get()), "pw");

    Fields f{99, {{1, int32Value(1)}, {2, bytesValue(cipher)}}};
    for (int missing = 1; missing <= 2; missing++)
        EXPECT_EQ(decode(99, f.without(missing)), nullptr) << "without field " << missing;
}

TEST_F(SecurityObjectTest, ClearDropsBothTexts) {
    SecurityObject so;
    ASSERT_EQ(so.setPassword(a.get(), "pw"), 0);
    // Fills the plain text as well, so that clear has both texts to drop.
    ASSERT_NE(so.getPassword(a.get()), nullptr);
    so.clear();
    EXPECT_EQ(so.getPlainText(), nullptr);
    EXPECT_EQ(so.getPlainLength(), 0u);
    EXPECT_EQ(so.getCipherText(), nullptr);
    EXPECT_EQ(so.getCipherLength(), 0u);
}

}  // namespace
