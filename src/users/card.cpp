// Card numbers as devices upload them.
#include "host/people/cards.h"
#include "users/users.h"

namespace users {

std::string cardToNum(std::string_view card) {
  std::string out(card);
  if (auto number = host::get_cardno(card)) out = std::to_string(*number);
  // "0" is how a device says the user has no card.
  if (out == "0") return "";
  return out;
}

}  // namespace users
