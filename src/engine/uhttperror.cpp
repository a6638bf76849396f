/*
 * Maps an httplib error to operator text: connection and read failures use the caller's words,
 * time-outs and send failures fixed ones, and anything else the library's name.
 */
#include "engine/uhttperror.h"

#include <httplib.h>

std::string HttpFailureText(httplib::Error E, const char* NotReached, const char* NoAnswer) {
    switch (E) {
    case httplib::Error::Connection:
        return NotReached;
    case httplib::Error::ConnectionTimeout:
        return "tempo de conexao esgotado";
    case httplib::Error::Read:
        return NoAnswer;
    case httplib::Error::Write:
        return "falha ao enviar o pedido";
    default:
        return "erro HTTP (" + httplib::to_string(E) + ")";
    }
}
