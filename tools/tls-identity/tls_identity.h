#pragma once
// A throwaway certificate authority made when the server starts, and the server certificate
// it signs for 127.0.0.1 and localhost. Clients trust the CA's PEM (written where the command
// line says); nothing of it outlives the run.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace quelto::tools {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct TlsIdentity {
  std::unique_ptr<X509, X509Free> ca;
  std::unique_ptr<X509, X509Free> leaf;
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> leaf_key;
  std::string ca_pem;
};

// A fresh CA (P-256, valid for a day) and a leaf for 127.0.0.1 and localhost signed by it.
base::Result<TlsIdentity> make_tls_identity();

}  // namespace quelto::tools
