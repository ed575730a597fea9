#pragma once

// A security object (object id 99) keeps a secret, usually a password (type 1),
// encrypted with a machine's RSA public key. The cipher text travels, in
// messages (the type and the cipher text) and as a Base64 text form; the plain
// text never does. Encryption cuts the data into chunks of k - 32 bytes, k being
// the key's modulus size, each encrypted with PKCS #1 v1.5 padding into one
// k-byte block; decryption needs the matching private key.
//
// The object owns both texts and overwrites them with zeros whenever it drops
// them (clear, a new encryption or decryption, destruction). The product holds
// no key: callers pass theirs in. One thread at a time.

#include <openssl/types.h>

#include <cstddef>

#include "object/translatable.h"

class Asset;
class MessageBase;

class SecurityObject : public Translatable {
  public:
    static constexpr int kObjectId = 99;
    static constexpr int kTypePassword = 1;

    SecurityObject() = default;
    SecurityObject(const SecurityObject&) = delete;
    SecurityObject& operator=(const SecurityObject&) = delete;
    // Wipes and frees both texts.
    ~SecurityObject() override;

    int getObjectID() const override { return kObjectId; }

    // Type 1 and the encryption of `password` with its terminating NUL. The
    // status of encrypt().
    int setPassword(const EVP_PKEY* key, const char* password);
    // Replaces the cipher text with the encryption of the data under the public
    // part of `key`. 0; 68 ("Bad or missing RSA key") for a key that is not RSA
    // or is too small for the chunk rule; 34 when a chunk fails to encrypt. On
    // failure the cipher text is empty: no partial cipher text is ever kept.
    int encrypt(const EVP_PKEY* key, const unsigned char* data, size_t length);
    // Fills the plain text from the cipher text with the private `key`. 0, or 74
    // ("Security Object Decrypt Failure") for every kind of failure alike; the
    // plain text is then empty. The plain text is followed by a NUL that its
    // length does not count, so a text never runs past its block.
    int decrypt(const EVP_PKEY* key);
    // Decrypts and gives the plain text (kept by the object), or null.
    const char* getPassword(const EVP_PKEY* key);

    // Base64, in lines of 64 characters each ended by a newline, of the type and
    // the cipher text's length (4 bytes each, little-endian) and the cipher text.
    // A new text the caller frees with free().
    char* getAsString() const;
    // A new object read from a text form (nothing decrypted), owned by the
    // caller; null for a text shorter than its header or its declared length.
    static SecurityObject* fromString(const char* text);
    // The public key of a machine, read from the asset's PEM key text; null when
    // it holds none. The caller frees it with EVP_PKEY_free. Defined with the
    // asset record (dir/).
    static EVP_PKEY* getFromAsset(const Asset* asset);

    // Wipes both texts, frees them and leaves them null.
    void clear();

    int getType() const { return _type; }
    const unsigned char* getCipherText() const { return _cipher; }
    size_t getCipherLength() const { return _cipherLength; }
    const unsigned char* getPlainText() const { return _plain; }
    size_t getPlainLength() const { return _plainLength; }

  private:
    friend int SecurityObjectXlator(MessageBase* m, Translatable** object, int op);
    void clearCipher();
    void clearPlain();

    int _type = 0;
    unsigned char* _cipher = nullptr;
    size_t _cipherLength = 0;
    unsigned char* _plain = nullptr;
    size_t _plainLength = 0;
};

// Translator of id 99: field 1 the type (int32), field 2 the cipher text
// (bytes); both required.
int SecurityObjectXlator(MessageBase* m, Translatable** object, int op);
