/*
 * Makes a fresh P-256 key and a self-signed certificate for it with OpenSSL, and returns both as
 * PEM text. Owning pointers free the OpenSSL objects on every path, including when a failed check
 * throws.
 */
#include "support/fakecast/TestCertificate.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace welmo::fakecast {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The memory BIO keeps ownership of its buffer, so the text is copied out before the BIO is freed.
std::string drain(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

}  // namespace

TestCertificate TestCertificate::generate(const std::string& commonName) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation failed");

    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new failed");
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starting an hour in the past tolerates small clock differences; the validity spans 49 hours
    // in all.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Issuer equals subject, which makes it self-signed. Signing comes last because the signature
    // covers all the fields set above.
    X509_set_issuer_name(cert.get(), name);
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing failed");

    TestCertificate result;
    BioPtr certBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "writing the certificate failed");
    result.certificatePem = drain(certBio.get());
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    // No cipher or passphrase is given, so the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing the key failed");
    result.privateKeyPem = drain(keyBio.get());
    return result;
}

}  // namespace welmo::fakecast
