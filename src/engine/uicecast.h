// Icecast source protocol: the engine holds the source connection itself, as
// it does for SHOUTcast, so that one connection carries the whole broadcast
// across track changes (a new connection per track would make the server drop
// the mount and every listener with it) and the source password never appears
// on an encoder's command line.
//
// Icecast 2 takes a source as an HTTP PUT to the mount with basic
// authentication, the content type and the ice-* headers; Icecast 1 servers
// take the older SOURCE request with the same headers. After the server's
// "200 OK" the connection carries the encoded stream.
#pragma once

#include "engine/ushoutcast.h"

#include <stop_token>
#include <string>

// The request (line and headers, ending in an empty line) for the profile's
// server type, mount and station.
std::string IcecastSourceRequest(const TStreamProfile& Profile);

// "Basic …" with the profile's source user and password (the header value).
std::string BasicAuthorization(const TStreamProfile& Profile);

// The profile's mount as sent on the request line ("/" when empty).
std::string IcecastMountPath(const TStreamProfile& Profile);

// Sends the source request and reads the server's answer (8 s; a stop request
// ends the wait). True when the server accepted the source; otherwise Err
// holds the user text (a refused password, a mount in use, no answer). The
// socket is left open (the caller closes it).
bool IcecastHandshake(TTcpClient* Sock, const TStreamProfile& Profile, const TShoutLogFn& Log,
                      std::string& Err, std::stop_token Stop = {});

// Connects to the profile's server and hands the source over with the
// protocol of its type (SHOUTcast's password line and ICY headers, or
// Icecast's source request). The connection when the server accepted the
// source; null with Err set to the user text otherwise.
std::unique_ptr<TTcpClient> OpenSourceConnection(const TStreamProfile& Profile, const TShoutLogFn& Log,
                                                 std::string& Err, std::stop_token Stop = {});
