#pragma once
// A throw-away certificate authority for TLS tests. Tests point SSL_CERT_FILE at caFile() so the
// code under test trusts it through its ordinary "system roots" path.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rigs/process.h"

namespace vorrelin::testing {

struct CertificateFiles {
    std::string certFile;  // PEM certificate
    std::string keyFile;   // PEM private key (unencrypted)
};

class TestCa {
  public:
    // A fresh CA (P-256 key, self-signed, valid from an hour ago for a week); its certificate is
    // written to dir/<stem>.pem.
    static std::expected<TestCa, std::string> create(const std::filesystem::path& dir,
                                                     std::string_view stem,
                                                     std::string_view commonName);

    TestCa(TestCa&&) noexcept;
    TestCa& operator=(TestCa&&) noexcept;
    ~TestCa();

    const std::string& caFile() const { return caFile_; }

    // A server certificate for these DNS names and IP addresses (subjectAltName; the first entry
    // is also the subject's CN), signed by this CA, written to dir/<stem>.pem and dir/<stem>.key.
    std::expected<CertificateFiles, std::string> issue(
        std::string_view stem, const std::vector<std::string>& dnsNames,
        const std::vector<std::string>& ipAddresses) const;

  private:
    struct Keys;
    TestCa(std::unique_ptr<Keys> keys, std::filesystem::path dir, std::string caFile);

    std::unique_ptr<Keys> keys_;
    std::filesystem::path dir_;
    std::string caFile_;
};

// The usual set, in a temporary directory that lives as long as this value.
struct TestPki {
    TempDir dir;
    std::string caFile;          // the trusted test CA: point SSL_CERT_FILE here
    CertificateFiles localhost;  // "localhost", 127.0.0.1, ::1 and `extraAddresses`; trusted CA
    CertificateFiles wrongHost;  // "wrong.example" only; trusted CA
    CertificateFiles untrusted;  // same names as `localhost`, from a CA nobody trusts
};

std::expected<TestPki, std::string> makeTestPki(
    const std::vector<std::string>& extraAddresses = {});

}  // namespace vorrelin::testing
