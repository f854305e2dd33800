#pragma once
// The real server on a loopback port with the project's route table, over
// a GateFixture's host, and a kept-alive client to talk to it.
#include <memory>

#include "app/routes.h"
#include "host/net/server.h"
#include "host/net/urls.h"
#include "support/gate_fixture.h"
#include "support/http_client.h"

namespace support {

class ServerFixture : public GateFixture {
 public:
  static host::ServerConfig loopback_config() {
    host::ServerConfig config;
    config.address = "127.0.0.1";
    config.threads = 4;
    return config;
  }

  explicit ServerFixture(std::string_view toml = "", host::ServerConfig config = loopback_config())
      : GateFixture(toml), urls_(std::make_unique<host::UrlTable>(host().url_prefix())) {
    app::add_routes(*urls_, m());
    server_ = std::make_unique<host::Server>(config, app::request_handler(*urls_));
    server_->start();
    client_ = std::make_unique<HttpClient>(server_->port());
  }
  ~ServerFixture() {
    client_.reset();
    server_->stop();
  }

  HttpClient& client() { return *client_; }
  unsigned short port() const { return server_->port(); }

  HttpResponse get(const std::string& endpoint, const std::string& query, HeaderList headers = {}) {
    return client_->get(urls_->prefix() + "/" + endpoint, query, std::move(headers));
  }
  HttpResponse post(const std::string& endpoint, const std::string& query, const std::string& body,
                    HeaderList headers = {}) {
    return client_->post(urls_->prefix() + "/" + endpoint, query, body, std::move(headers));
  }

  // The cached record of a device, as the next request will see it.
  std::optional<host::Terminal> cached(const std::string& sn) { return host().devices().copy(sn); }

 private:
  std::unique_ptr<host::UrlTable> urls_;
  std::unique_ptr<host::Server> server_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace support
