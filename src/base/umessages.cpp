/*
 * Maps a text the program wrote to its catalogue code by scanning one fixed table in order and
 * returning the first entry that fits. An entry fits in one of three ways: by the whole text, by
 * its beginning alone, or by its beginning followed by a non-empty variable part. That variable
 * part becomes the argument, less any fixed closing words. Because the first fit wins, an entry
 * whose text begins another's must stand before it. LogLineMessage strips the time stamp of a UI
 * log line so that the rest can be looked up the same way.
 */
#include "base/umessages.h"

#include <cstring>

namespace {

// How an entry's Text is compared with a message: only mExact needs equality, and the other two
// test a prefix.
enum TMatch {
    mExact,  // the whole text
    mArg,    // the text, and what follows it as the argument
    mLeading // the text begins the message; the rest is advice of its own
};

// One row of the catalogue: Code and Error are handed back as they stand, Text is what gets
// compared, and Tail is used only by mArg entries.
struct TEntry {
    const char* Code;
    const char* Text;
    TMatch Match;
    // Copied into the result's Error whenever the entry matches.
    bool Error;
    const char* Tail = ""; // mArg: fixed words after the argument, not part of it
};

// Longer texts first where one begins another ("Fonte: TOM..." before "Fonte: ").
const TEntry CCatalogue[] = {
    // Going on air and off air
    {"onair.begin", "--- Inicio de transmissao ---", mExact, false},
    {"onair.sourceTone", "Fonte: TOM DE TESTE (sem microfone)", mExact, false},
    {"onair.sourcePlayer", "Fonte: PLAYER interno (playlist)", mExact, false},
    {"onair.source", "Fonte: ", mArg, false},
    {"onair.modeShoutcast", "Modo: SHOUTcast (encoder primeiro, depois handshake)", mExact, false},
    {"onair.modeIcecast", "Modo: Icecast (encoder primeiro, depois conexao)", mExact, false},
    {"onair.target", "Destino: ", mArg, false},
    {"onair.handshake", "Handshake SHOUTcast OK.", mLeading, false},
    {"server.answer", "Resposta Icecast: ", mArg, false},
    {"onair.alreadyLive", "Transmissao ja ativa \xE2\x80\x94 mantendo conexao atual.", mExact, false},
    {"onair.stopping", "Parando transmissao...", mExact, false},
    {"onair.stopped", "Transmissao parada.", mExact, false},
    {"onair.cancelled", "Transmissao cancelada.", mExact, true},
    {"status.live", "Status: AO VIVO \xE2\x80\x94 ", mArg, false},
    {"status.error", "Status: ERRO \xE2\x80\x94 ", mArg, true},
    {"status.connecting", "Status: conectando \xE2\x80\x94 ", mArg, false},
    {"status.idle", "Status: desconectado", mExact, false},
    {"reconnect.auto", "Reconectando ao servidor (auto)...", mExact, false},
    {"error.trackSwitch", "ERRO troca faixa: ", mArg, true},
    {"error.any", "ERRO: ", mArg, true},
    {"start.noHost", "Informe o host do servidor.", mExact, true},
    {"start.noPassword", "Informe a senha do encoder/source.", mExact, true},
    {"start.noDevice", "Selecione um dispositivo de audio (ou use Player / Tom de teste).", mExact, true},
    {"start.failed", "Falha ao iniciar: ", mArg, true},
    {"start.failedPlain", "Falha ao iniciar.", mExact, true},
    {"ffmpeg.notFound", "FFmpeg nao encontrado.", mExact, true},
    {"ffmpeg.notFoundAt", "FFmpeg nao encontrado em: ", mArg, true},
    {"ffmpeg.startFailed", "Falha ao iniciar FFmpeg: ", mArg, true},
    {"ffmpeg.noAudio", "FFmpeg parou sem audio.", mLeading, true},
    {"ffmpeg.ended", "FFmpeg encerrou (processo parado).", mExact, false},
    {"encoder.waiting", "Aguardando audio do encoder...", mExact, false},
    {"encoder.restartFailed", "Falha ao reiniciar encoder: ", mArg, true},
    {"encoder.newSilent", "Novo encoder sem audio \xE2\x80\x94 mantendo o ar atual.", mExact, true},
    {"send.dropped", "Conexao com o servidor caiu ao enviar audio", mLeading, true},
    {"send.error", "Erro no envio: ", mArg, true},
    {"mic.blocked", "Microfone bloqueado ou em uso.", mLeading, true},
    {"mic.denied", "O sistema negou o microfone.", mLeading, true},
    // Tracks, titles, jingles, effects
    {"track.player", "Player: ", mArg, false},
    {"track.crossfade", "Crossfade ", mArg, false},
    {"track.switching", "Troca de faixa (preparando audio \xE2\x80\x94 conexao mantida)\xE2\x80\xA6", mExact,
     false},
    {"track.ended", "Faixa terminou \xE2\x80\x94 proxima musica...", mExact, false},
    {"track.failedEarly", "Faixa falhou cedo \xE2\x80\x94 pulando para a proxima...", mExact, true},
    {"track.unreadable", "Faixa ilegivel \xE2\x80\x94 tentando proxima", mLeading, true},
    {"playlist.noValidNext", "Playlist sem proxima faixa valida. Verifique arquivos e pastas.", mExact, true},
    {"crossfade.invalidNext", "Proxima faixa invalida para crossfade.", mExact, true},
    {"title.sent", "Titulo enviado ao servidor: ", mArg, false},
    {"title.notSent", "Titulo nao enviado ao servidor ", mArg, true},
    {"jingle.onAir", "Vinheta no ar (solo): ", mArg, false},
    {"jingle.queued", "Vinheta na fila: ", mArg, false},
    {"jingle.scheduled", "Vinheta agendada no encoder: ", mArg, false},
    {"jingle.next", "Proxima vinheta: ", mArg, false},
    {"jingle.cancelled", "Vinheta no ar cancelada (comando do operador).", mExact, false},
    {"jingle.breakDone", "Sequencia de vinhetas terminou.", mExact, false},
    {"jingle.break", "Break de vinhetas: ", mArg, false},
    {"jingle.local", "Jingle local: ", mArg, false},
    {"jingle.failed", "Jingle FALHOU: ", mArg, true},
    {"jingle.invalid", "Jingle: arquivo invalido", mExact, true},
    {"effect.onAirBus", "Efeito no ar (mixer/bus FX): ", mArg, false},
    {"effect.onAirStudio", "Efeito no ar (mixer) + estudio: ", mArg, false},
    {"effect.studioOnly", "Efeito so no estudio: ", mArg, false},
    {"effect.bus", "FX bus efeito: ", mArg, false},
    {"effect.notFound", "FX bus: efeito nao encontrado, ignorado: ", mArg, true},
    {"effect.refused", "FX bus: conexao recusada (outro usuario)", mExact, true},
    {"effect.busLost", "FX bus: encoder saiu \xE2\x80\x94 aguardando reconexao...", mExact, true},
    {"effect.silent", "FX bus: efeito sem audio (arquivo ilegivel?): ", mArg, true},
    {"effect.noFfmpeg", "FX bus: FFmpeg nao encontrado, efeito ignorado: ", mArg, true},
    {"effect.decoderFailed", "FX bus: falha ao iniciar o decodificador: ", mArg, true},
    {"effect.failed", "Efeito FALHOU: ", mArg, true},
    {"effect.invalid", "Efeito: arquivo invalido", mExact, true},
    {"cue.failed", "Pre-escuta FALHOU: ", mArg, true},
    {"cue.invalid", "Pre-escuta: arquivo invalido", mExact, true},
    // Checking the server
    {"server.connectFailed", "Falha ao conectar em ", mArg, true},
    {"server.refused", "Servidor recusou a conexao: ", mArg, true},
    {"server.mountRefused", "Servidor Icecast recusou o ponto de montagem ", mArg, true,
     "). O mount pode estar em uso por outra fonte, ou o formato nao e aceito."},
    {"server.icecastSendFailed", "Falha ao enviar o pedido de source ao Icecast.", mExact, true},
    {"server.icyFailed", "Falha ao enviar cabecalhos ICY.", mExact, true},
    {"server.cancelled", "Conexao cancelada.", mExact, true},
    {"server.badPassword", "Senha INVALIDA no SHOUTcast.", mLeading, true},
    {"test.noHost", "Host vazio.", mExact, true},
    {"test.noPassword", "Senha vazia.", mExact, true},
    {"test.portOpen", "Porta TCP aberta em ", mArg, false},
    {"test.passwordNotSent", "Falha ao enviar senha.", mExact, true},
    {"test.wrongPassword", "Conectou no SHOUTcast, mas a SENHA esta errada.", mLeading, true},
    {"test.busy", "Senha CORRETA. Stream OCUPADO", mLeading, false},
    {"test.free", "OK! Senha aceita e stream LIVRE. Pode transmitir agora.", mExact, false},
    {"test.answer", "Resposta: ", mArg, false},
    {"wait.freed", "Stream liberou! Conectando encoder...", mExact, false},
    {"wait.badPassword", "Senha invalida.", mExact, true},
    {"wait.cancelled", "Espera cancelada.", mExact, true},
    {"wait.timeout", "Timeout: stream continuou ocupado por ", mArg, true,
     "s. No painel use kick e confira se a musica parou."},
    {"kick.sent", "Kick enviado (HTTP ", mArg, false,
     "). Se o AutoDJ religar sozinho, desligue no painel web."},
    {"kick.failed", "Kick falhou: ", mArg, true},
    {"kick.impossible", "Nao foi possivel kickar o source daqui.", mExact, true},
    // The program and its files
    {"profile.saved", "Perfil salvo via UI web.", mExact, false},
    {"settings.saved", "Opcoes do app salvas (idioma / inicializacao).", mExact, false},
    {"ui.address", "UI web em ", mArg, false},
    {"http.bindFailed", "HTTP bind falhou: ", mArg, true},
    {"fs.folderNotFound", "pasta nao encontrada", mExact, true},
    {"playlist.offline", "playlist offline", mExact, true},
    {"playlist.badPath", "arquivo ou pasta invalida", mExact, true},
    {"folder.invalid", "pasta invalida", mExact, true},
    {"playlists.saveFailed", "nao foi possivel salvar", mExact, true},
    {"playlists.notFound", "playlist nao encontrada", mExact, true},
    {"playlists.deleteFailed", "nao foi possivel excluir", mExact, true},
    {"pick.noDialog", "sem dialogo", mExact, true},
    {"file.missing", "arquivo nao existe: ", mArg, true},
    {"file.invalid", "arquivo invalido", mExact, true},
    {"file.none", "sem arquivo", mExact, true},
    {"file.noAudio", "sem audio", mExact, true},
    {"play.failed", "falha ao tocar", mExact, true},
    {"cue.playFailed", "falha ao tocar pre-escuta", mExact, true},
    {"slot.badId", "id invalido", mExact, true},
    {"slot.noId", "id vazio", mExact, true},
    {"url.invalid", "url invalida", mExact, true},
    {"internal", "erro interno", mExact, true},
    {"audio.noPlayer", "ffplay/ffmpeg nao encontrados na pasta do Ruvia Davov", mExact, true},
};

// N is the length of P, computed by the caller; a text shorter than the prefix fails before
// compare, which looks only at its first N bytes.
bool StartsWith(const std::string& S, const char* P, size_t N) {
    return S.size() >= N && S.compare(0, N, P) == 0;
}

} // namespace

// Returns the first entry that fits; an mArg entry whose prefix fits but leaves nothing after it
// does not count, and the scan goes on.
TMessageCode MessageCodeOf(const std::string& Text) {
    // The table's order is the order of the checks; there is no index, so each call tests entries
    // one by one until one fits.
    for (const TEntry& E : CCatalogue) {
        const size_t N = std::strlen(E.Text);
        if (E.Match == mExact) {
            // mExact needs byte equality, so a trailing blank or a different letter case leaves
            // the text without this code.
            if (Text == E.Text) return {E.Code, {}, E.Error};
            continue;
        }
        // mArg and mLeading both need the entry's text at the very start of Text.
        if (!StartsWith(Text, E.Text, N)) continue;
        // The rest of the text is ignored and no argument is given, e.g. any text beginning "Senha
        // INVALIDA no SHOUTcast." gets server.badPassword.
        if (E.Match == mLeading) return {E.Code, {}, E.Error};
        // Everything after the prefix, e.g. "Destino: host:8000" gives "host:8000" for
        // onair.target.
        std::string Arg = Text.substr(N);
        const size_t T = std::strlen(E.Tail);
        // A fixed tail is cut only when the argument ends with it and is longer than it: "Kick
        // enviado (HTTP 200). Se o AutoDJ religar sozinho, desligue no painel web." yields "200";
        // without that ending, the whole rest stays the argument.
        if (T && Arg.size() > T && Arg.compare(Arg.size() - T, T, E.Tail) == 0) Arg.resize(Arg.size() - T);
        // An empty argument falls through to later entries, so "Fonte: " alone matches nothing
        // after onair.source and has no code. Order also decides "Fonte: TOM DE TESTE (sem
        // microfone)", which stands before onair.source so that it is not read as that entry with
        // an argument.
        if (!Arg.empty()) return {E.Code, Arg, E.Error};
    }
    // No entry fitted: Code empty, Arg empty, Error false.
    return {};
}

// Expects the 10-character "[hh:mm:ss]" and then two blanks, 12 bytes in all, e.g. "[12:05:09]
// Transmissao parada." gives "Transmissao parada."; only the bracket at 0 and the "]  " after it
// are checked, not the digits.
std::string LogLineMessage(const std::string& Line) {
    // "[hh:mm:ss]  message"
    if (Line.size() >= 12 && Line[0] == '[' && Line.compare(9, 3, "]  ") == 0) return Line.substr(12);
    // A line without the stamp, or one shorter than 12 bytes, is returned whole.
    return Line;
}
