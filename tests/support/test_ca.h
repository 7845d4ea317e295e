// A certificate authority of the test's own and a certificate it signed for
// 127.0.0.1, made with the openssl command in a temporary directory that
// lives as long as the object. The program trusts the CA only after a test
// hands `ca_pem` to `base::http::trust_test_ca`.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "peers/http_peer.h"
#include "support/temp_dir.h"

namespace test_support {

class TestCa {
 public:
  TestCa() {
    const std::string d = dir_.path().string();
    const std::string make =
        "cd '" + d + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=Test-CA && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
        "-subj /CN=127.0.0.1 && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
        "-extfile ext";
    if (std::system((make + " >/dev/null 2>&1").c_str()) != 0) return;
    std::ifstream in(d + "/ca.pem");
    std::stringstream pem;
    pem << in.rdbuf();
    ca_pem_ = pem.str();
  }
  bool ok() const { return !ca_pem_.empty(); }
  const std::string& ca_pem() const { return ca_pem_; }
  peers::TlsFiles server_files() const {
    return {(dir_.path() / "leaf.pem").string(), (dir_.path() / "leaf.key").string()};
  }

 private:
  TempDir dir_;
  std::string ca_pem_;
};

}  // namespace test_support
