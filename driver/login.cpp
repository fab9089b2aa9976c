/*
 * Joins three login fields as *product#code#parser*, with a variant that masks the code.
 */
#include "driver/login.h"

namespace rtusim {

std::string build_login_text(std::string_view product, std::string_view code,
                             std::string_view parser) {
  std::string text;
  // The 4 covers two asterisks and two hashes.
  text.reserve(product.size() + code.size() + parser.size() + 4);
  text += '*';
  text += product;
  text += '#';
  text += code;
  text += '#';
  text += parser;
  text += '*';
  return text;
}

std::string redacted_login_text(std::string_view product, std::string_view code,
                                std::string_view parser) {
  // An empty code stays empty, so the result still shows that none was given.
  return build_login_text(product, code.empty() ? "" : "<redacted>", parser);
}

}  // namespace rtusim
