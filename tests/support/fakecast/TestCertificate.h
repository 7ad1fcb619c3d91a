#pragma once

#include <string>

namespace welmo::fakecast {

// A fresh self-signed certificate and its private key, both PEM, made with OpenSSL at run time.
struct TestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;

    static TestCertificate generate(const std::string& commonName);
};

}  // namespace welmo::fakecast
