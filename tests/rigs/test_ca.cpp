/*
 * Generates P-256 keys and X.509 v3 certificates with OpenSSL and writes them as PEM files.
 * makeCertificate fills in one certificate and signs it with its own key or an issuer's; create
 * uses it for a self-signed CA, and issue for server certificates signed by that CA, whose key
 * stays in memory inside the Keys holder. makeTestPki combines both: a trusted and an untrusted CA
 * in one temporary directory and three server certificates. Each failure comes back as an error
 * string naming the step and the oldest queued OpenSSL error.
 */
#include "rigs/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <utility>

namespace vorrelin::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// ERR_get_error pops the oldest queued error, which names the first failing call; the rest of the
// queue is cleared so a later step cannot report it. With an empty queue the text stays "unknown
// error".
std::string opensslError(std::string_view step) {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return std::string(step) + ": " + text;
}

std::expected<Key, std::string> newKey() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) {
        return std::unexpected(opensslError("test CA: key generation"));
    }
    return key;
}

bool addExtension(X509* certificate, X509V3_CTX& context, int nid, const std::string& value) {
    // Parses the textual form, such as "critical,CA:TRUE", in context, which supplies the
    // certificates that "hash" and "keyid" values are computed from.
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, &context, nid, const_cast<char*>(value.c_str()));
    if (extension == nullptr) {
        return false;
    }
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
    X509_EXTENSION_free(extension);
    return added;
}

struct Extension {
    int nid;
    std::string value;
};

// Issuer null: self-signed with `key`.
std::expected<Certificate, std::string> makeCertificate(EVP_PKEY* key,
                                                        const std::string& commonName, X509* issuer,
                                                        EVP_PKEY* issuerKey,
                                                        const std::vector<Extension>& extensions) {
    Certificate certificate(X509_new(), X509_free);
    std::uint64_t serial = 0;
    if (!certificate || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
        return std::unexpected(opensslError("test CA: certificate"));
    }
    // Clears the top bit so the value, read as a signed DER integer, is never negative: at most
    // 2^63 - 1.
    serial >>= 1;  // positive
    X509* x = certificate.get();
    X509_NAME* subject = X509_get_subject_name(x);
    // Version 2 means X.509 v3, which extensions need. Validity runs from an hour back to 7 * 24 *
    // 3600 = 604800 s, a week, ahead. The public key is set here, before the extensions, because
    // the subject key identifier's "hash" is taken from it.
    if (X509_set_version(x, 2) != 1 ||
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(x), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600) == nullptr ||
        X509_set_pubkey(x, key) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : subject) != 1) {
        return std::unexpected(opensslError("test CA: certificate fields"));
    }
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer slot is the issuer's certificate, or this one when self-signed, so an authority
    // key identifier "keyid" copies the issuer's subject key identifier.
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    for (const auto& extension : extensions) {
        if (!addExtension(x, context, extension.nid, extension.value)) {
            return std::unexpected(opensslError("test CA: extension " + extension.value));
        }
    }
    // Signing comes last, after every field and extension, since the signature covers them all.
    if (X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
        return std::unexpected(opensslError("test CA: signing"));
    }
    return certificate;
}

std::expected<void, std::string> writePem(const std::filesystem::path& path, X509* certificate,
                                          EVP_PKEY* key) {
    BIO* file = BIO_new_file(path.c_str(), "w");
    if (file == nullptr) {
        return std::unexpected(opensslError("test CA: open " + path.string()));
    }
    const bool written =
        certificate != nullptr
            ? PEM_write_bio_X509(file, certificate) == 1
            : PEM_write_bio_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Freed before the check so the file is closed on both paths.
    BIO_free(file);
    if (!written) {
        return std::unexpected(opensslError("test CA: write " + path.string()));
    }
    return {};
}

}  // namespace

// Holds the OpenSSL objects away from the header; the CA key is never written to disk.
struct TestCa::Keys {
    Key key{nullptr, EVP_PKEY_free};
    Certificate certificate{nullptr, X509_free};
};

TestCa::TestCa(std::unique_ptr<Keys> keys, std::filesystem::path dir, std::string caFile)
    : keys_(std::move(keys)), dir_(std::move(dir)), caFile_(std::move(caFile)) {}

TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;
TestCa::~TestCa() = default;

std::expected<TestCa, std::string> TestCa::create(const std::filesystem::path& dir,
                                                  std::string_view stem,
                                                  std::string_view commonName) {
    auto keys = std::make_unique<Keys>();
    auto key = newKey();
    if (!key) {
        return std::unexpected(key.error());
    }
    keys->key = std::move(*key);
    auto certificate = makeCertificate(keys->key.get(), std::string(commonName), nullptr, nullptr,
                                       {{NID_basic_constraints, "critical,CA:TRUE"},
                                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                        {NID_subject_key_identifier, "hash"}});
    if (!certificate) {
        return std::unexpected(certificate.error());
    }
    keys->certificate = std::move(*certificate);
    const auto caPath = dir / (std::string(stem) + ".pem");
    if (auto written = writePem(caPath, keys->certificate.get(), nullptr); !written) {
        return std::unexpected(written.error());
    }
    return TestCa(std::move(keys), dir, caPath.string());
}

std::expected<CertificateFiles, std::string> TestCa::issue(
    std::string_view stem, const std::vector<std::string>& dnsNames,
    const std::vector<std::string>& ipAddresses) const {
    std::string altNames;
    for (const auto& name : dnsNames) {
        altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
    }
    for (const auto& address : ipAddresses) {
        altNames += (altNames.empty() ? "IP:" : ",IP:") + address;
    }
    // Checked before front() below, which needs at least one entry.
    if (altNames.empty()) {
        return std::unexpected("test CA: a certificate needs at least one name or address");
    }
    auto key = newKey();
    if (!key) {
        return std::unexpected(key.error());
    }
    // With no DNS names the CN falls back to the first address; for wrong-host it is
    // "wrong.example".
    const auto& commonName = dnsNames.empty() ? ipAddresses.front() : dnsNames.front();
    auto certificate =
        makeCertificate(key->get(), commonName, keys_->certificate.get(), keys_->key.get(),
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, altNames},
                         {NID_authority_key_identifier, "keyid"}});
    if (!certificate) {
        return std::unexpected(certificate.error());
    }
    // Uses the CA's directory, so a stem equal to the CA's own stem would overwrite its .pem file.
    CertificateFiles files{(dir_ / (std::string(stem) + ".pem")).string(),
                           (dir_ / (std::string(stem) + ".key")).string()};
    if (auto written = writePem(files.certFile, certificate->get(), nullptr); !written) {
        return std::unexpected(written.error());
    }
    if (auto written = writePem(files.keyFile, nullptr, key->get()); !written) {
        return std::unexpected(written.error());
    }
    return files;
}

std::expected<TestPki, std::string> makeTestPki(const std::vector<std::string>& extraAddresses) {
    TestPki pki;
    // Both CAs are created before either result is checked; when both fail, the trusted CA's error
    // is the one reported.
    auto trusted = TestCa::create(pki.dir.path(), "ca", "Vorrelin Test CA");
    auto stranger = TestCa::create(pki.dir.path(), "untrusted-ca", "Untrusted Test CA");
    if (!trusted || !stranger) {
        return std::unexpected(!trusted ? trusted.error() : stranger.error());
    }
    std::vector<std::string> addresses{"127.0.0.1", "::1"};
    addresses.insert(addresses.end(), extraAddresses.begin(), extraAddresses.end());
    // All three are issued first; the loop then reports the first failure in the order localhost,
    // wrong-host, untrusted.
    auto localhost = trusted->issue("localhost", {"localhost"}, addresses);
    auto wrongHost = trusted->issue("wrong-host", {"wrong.example"}, {});
    auto untrusted = stranger->issue("untrusted", {"localhost"}, addresses);
    for (const auto* files : {&localhost, &wrongHost, &untrusted}) {
        if (!*files) {
            return std::unexpected(files->error());
        }
    }
    pki.caFile = trusted->caFile();
    pki.localhost = std::move(*localhost);
    pki.wrongHost = std::move(*wrongHost);
    pki.untrusted = std::move(*untrusted);
    return pki;
}

}  // namespace vorrelin::testing
