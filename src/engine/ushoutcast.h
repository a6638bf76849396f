// SHOUTcast source protocol and server checks.
//
// For the SHOUTcast server types the engine itself is the source client: it
// connects, authenticates with the source password, announces the station in
// ICY header lines and then writes the encoder's bytes on the same connection.
// These free functions hold no state of their own; they take the profile copy
// and the callbacks they report through, so the engine (and the control
// server's routes, through the engine) call them with what they have.
//
// None of them takes a lock. The socket helpers may run on several threads at
// once on different sockets.
#pragma once

#include "platform/usocket.h"
#include "profile/uconfig.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

// A log line for the UI and the engine log (the engine's Log(Msg, true)).
using TShoutLogFn = std::function<void(const std::string& Msg)>;
// A status change (the engine's SetStatus). Status carries the stream status
// ordinals: ssIdle = 0, ssConnecting = 1, ssLive = 2, ssError = 3, ssStopping = 4.
using TShoutStatusFn = std::function<void(int32_t Status, const std::string& Detail)>;

// Connect time-out of ConnectTCP, in milliseconds.
constexpr int ShoutConnectTimeoutMs = 10000;
// How long ConnectSource waits for the server's side of a TLS handshake.
constexpr int ShoutTlsTimeoutMs = 8000;

// Opens a TCP connection to Host (name or address, used unchanged) and Port.
// On failure Sock is empty and Err is "Falha ao conectar em HOST:PORT — reason".
bool ConnectTCP(const std::string& Host, int32_t Port, std::unique_ptr<TTcpClient>& Sock, std::string& Err,
                std::stop_token Stop = {});

// Connects to the profile's server for a source (Host and Port): over TLS
// when the profile says so, the certificate checked before anything is sent.
// On failure Sock is empty and Err is ConnectTCP's text, or "Falha na conexao
// segura (TLS) com HOST:PORT — reason".
bool ConnectSource(const TStreamProfile& Profile, std::unique_ptr<TTcpClient>& Sock, std::string& Err,
                   std::stop_token Stop = {});

// Reads one line (bytes up to the first line feed, carriage returns dropped,
// not trimmed) within TimeoutMs. Sets the socket's read and write time-outs to
// 500 ms, which stay on the socket afterwards (the pump's writes rely on it).
// False when Sock is missing, on time-out or when Stop is requested; Line then
// holds what arrived so far.
bool RecvLine(TTcpClient* Sock, std::string& Line, int32_t TimeoutMs, std::stop_token Stop = {});

// Writes all Count bytes. False when Sock is missing, Count <= 0 or a write
// fails; a failing write logs "Write socket: " + the error text.
bool WriteAll(TTcpClient* Sock, const void* Buf, int32_t Count, const TShoutLogFn& Log);

// WriteAll of the bytes of Data; false when Sock is missing or Data is empty.
bool SendStr(TTcpClient* Sock, const std::string& Data, const TShoutLogFn& Log);

// Sends the password line, reads the server's answer (8 s), and on
// acceptance sends the ICY header block. On failure Err holds the user text;
// the socket is left open (the caller closes it).
// A stop request on Stop ends the wait for the answer at once (false).
bool ShoutcastHandshake(TTcpClient* Sock, const TStreamProfile& Profile, const TShoutLogFn& Log,
                        std::string& Err, std::stop_token Stop = {});

// The source slot a profile goes on air in, as one text: the server's kind,
// host (letter case aside) and port, and the Icecast mount or the SHOUTcast v2
// stream id. Two profiles with the same target compete for one source.
std::string ServerTarget(const TStreamProfile& Profile);

// Checks the profile's server: for SHOUTcast a password login without
// headers, for Icecast a source login that leaves as soon as the server has
// answered. True when the server and password work (also when the SHOUTcast
// stream is busy); Detail holds the user text.
// A stop request on Stop ends its waits at once (false).
bool TestServer(const TStreamProfile& Profile, const TShoutLogFn& Log, std::string& Detail,
                std::stop_token Stop = {});

// Probes the SHOUTcast source slot every 2 s until the server accepts the
// password (true, "Stream liberou! Conectando encoder..."), refuses it, or
// TimeoutSec (at least 5) have passed. Reports a countdown through SetStatus.
// A stop request on Stop ends every wait at once and returns false.
bool WaitForFreeSource(const TStreamProfile& Profile, int32_t TimeoutSec, std::string& Detail,
                       const TShoutLogFn& Log, const TShoutStatusFn& SetStatus, std::stop_token Stop);

// The pieces of the wire format, for the functions above and their tests.
std::string ShoutcastAuthLine(const TStreamProfile& Profile);
std::string IcyHeaderBlock(const TStreamProfile& Profile);
// The advice given when the password is right but another source holds the stream.
std::string ShoutcastBusyText();
