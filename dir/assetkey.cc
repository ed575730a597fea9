// The public key a security object encrypts to comes from the asset record,
// which belongs to the directory; the function is declared with security
// objects (object/securityobject.h) and defined here, above both.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>

#include "dir/asset.h"
#include "object/securityobject.h"

EVP_PKEY* SecurityObject::getFromAsset(const Asset* asset) {
    if (asset == nullptr || asset->key == nullptr) return nullptr;
    size_t length = strlen(asset->key);
    if (length > INT_MAX) return nullptr;
    BIO* bio = BIO_new_mem_buf(asset->key, static_cast<int>(length));
    if (bio == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr) ERR_clear_error();
    return key;
}
