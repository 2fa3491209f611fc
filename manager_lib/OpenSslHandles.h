/*
 * Each deleter functor calls the OpenSSL free function that matches its object type. Each typedef
 * binds one of them to std::unique_ptr, so the object is released when its owning pointer is
 * destroyed or reset.
 */
#pragma once

// Owners of OpenSSL objects: each frees its object when it goes.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

struct RsaFree
{
	void operator()(RSA *p) const { RSA_free(p); }
};
typedef std::unique_ptr<RSA, RsaFree> RsaPtr;

struct BnFree
{
	void operator()(BIGNUM *p) const { BN_free(p); }
};
typedef std::unique_ptr<BIGNUM, BnFree> BnPtr;

struct PkeyFree
{
	void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
typedef std::unique_ptr<EVP_PKEY, PkeyFree> PkeyPtr;

struct BioFree
{
	void operator()(BIO *p) const { BIO_free(p); }
};
typedef std::unique_ptr<BIO, BioFree> BioPtr;

struct MdCtxFree
{
	void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
typedef std::unique_ptr<EVP_MD_CTX, MdCtxFree> MdCtxPtr;
