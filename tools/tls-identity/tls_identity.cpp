#include "tools/tls-identity/tls_identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace quelto::tools {

namespace {

using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// EVP_PKEY_Q_keygen gives null on failure, which the caller sees as an empty Key.
Key make_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so the local extension is freed whether or not adding
  // succeeded.
  X509_EXTENSION_free(ext);
  return added;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (itself when no issuer).
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The value 2 marks an X.509 v3 certificate, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  // A random serial: two runs' certificates are never taken for one another.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the 128-bit serial positive, since DER integers are signed.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(bn);
    return nullptr;
  }
  BN_free(bn);
  // A little in the past, so a client whose clock is slightly behind accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Valid for 24 hours from now, so the whole window spans 25 hours counting the hour back.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // A self-signed certificate is its own signer, so its issuer name equals its subject name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // For the self-signed CA, the subject key identifier must already be present: keyid:always reads
  // it from the issuer, which here is the certificate itself.
  ok = ok && add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    // pathlen:0 lets this CA sign only end-entity certificates, not further CAs.
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // On any failure, Cert's deleter frees the partly built certificate when null is returned.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

}  // namespace

base::Result<TlsIdentity> make_tls_identity() {
  Key ca_key = make_key();
  Key leaf_key = make_key();
  if (!ca_key || !leaf_key) return base::fail(0, "cannot make the TLS keys");
  Cert ca = make_cert(ca_key.get(), "Quelto test release CA", nullptr, ca_key.get(), true);
  if (!ca) return base::fail(0, "cannot make the CA certificate");
  Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  if (!leaf) return base::fail(0, "cannot make the server certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), ca.get()) != 1) return base::fail(0, "cannot write the CA certificate");
  char* data = nullptr;
  // The data pointer points into the BIO's own buffer, so the PEM is copied into ca_pem before the
  // BIO is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  TlsIdentity identity;
  identity.ca_pem.assign(data, static_cast<std::size_t>(size));
  identity.ca = std::move(ca);
  identity.leaf = std::move(leaf);
  identity.leaf_key = std::move(leaf_key);
  return identity;
}

}  // namespace quelto::tools
