/*
 * Builds the shared client context step by step, turning the first failure into a status message.
 */
#include "client/tls.h"

#include <openssl/ssl.h>

namespace tiervale::client {

namespace ssl = boost::asio::ssl;

util::Result<std::shared_ptr<ssl::context>> makeTlsContext(const std::string& caFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
  // This OpenSSL call reports through its return value and leaves ec unset, hence its own message.
  if (!ec && SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
    return util::Status::error("failed to require TLS 1.2");
  // Skipped after an earlier failure, so that ec still holds the first error.
  if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return util::Status::error("failed to set up TLS: " + ec.message());
  if (caFile.empty())
    ctx->set_default_verify_paths(ec);
  else
    ctx->load_verify_file(caFile, ec);
  if (ec)
    return util::Status::error(
        "failed to load " + (caFile.empty() ? "the system's CA store" : "CA file '" + caFile + "'") +
        ": " + ec.message());
  return ctx;
}

}  // namespace tiervale::client
