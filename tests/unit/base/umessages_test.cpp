// The program's messages by code: which texts have one, the argument taken
// out of a text, and the code written beside a text in a document.
#include "base/ujson.h"
#include "base/umessages.h"

#include <gtest/gtest.h>

TEST(Messages, CodeAndArgumentOfATextAsTheProgramWritesIt) {
    const struct {
        std::string Text, Code, Arg;
        bool Error;
    } Cases[] = {
        // Whole texts
        {"pasta nao encontrada", "fs.folderNotFound", "", true},
        {"Informe o host do servidor.", "start.noHost", "", true},
        {"Transmissao parada.", "onair.stopped", "", false},
        // A text with a variable part: the part is the argument
        {"Titulo enviado ao servidor: Artista - Faixa", "title.sent", "Artista - Faixa", false},
        {"Status: ERRO \xE2\x80\x94 Connection refused", "status.error", "Connection refused", true},
        {"Fonte: alsa_input.usb", "onair.source", "alsa_input.usb", false},
        // ... the longer fixed text first
        {"Fonte: TOM DE TESTE (sem microfone)", "onair.sourceTone", "", false},
        // ... fixed words after the argument are not part of it
        {"Kick enviado (HTTP 200). Se o AutoDJ religar sozinho, desligue no painel web.", "kick.sent", "200",
         false},
        {"Timeout: stream continuou ocupado por 60s. No painel use kick e confira se a musica parou.",
         "wait.timeout", "60", true},
        // A text that begins a message of its own advice
        {"FFmpeg parou sem audio. Se usa microfone/captura: confira", "ffmpeg.noAudio", "", true},
        // Not the program's messages
        {"Fonte: ", "", "", false},
        {"pasta nao encontrada!", "", "", false},
        {"Input #0, mp3, from 'a.mp3':", "", "", false},
        {"", "", "", false},
    };
    for (const auto& C : Cases) {
        const TMessageCode M = MessageCodeOf(C.Text);
        EXPECT_EQ(M.Code, C.Code) << C.Text;
        EXPECT_EQ(M.Arg, C.Arg) << C.Text;
        EXPECT_EQ(M.Error, C.Error) << C.Text;
    }
}

TEST(Messages, DocumentsCarryTheCodeBesideTheText) {
    EXPECT_EQ(
        TJsonObject().Bool("ok", false).Str("error", "sem arquivo").MsgCode("error", "sem arquivo").Text(),
        R"({"ok":false,"error":"sem arquivo","errorCode":"file.none"})");
    EXPECT_EQ(TJsonObject()
                  .Str("detail", "Porta TCP aberta em h:1")
                  .MsgCode("detail", "Porta TCP aberta em h:1")
                  .Text(),
              R"({"detail":"Porta TCP aberta em h:1","detailCode":"test.portOpen","detailArg":"h:1"})");
    // A server's own words have no code.
    EXPECT_EQ(TJsonObject().Str("error", "HTTP 503").MsgCode("error", "HTTP 503").Text(),
              R"({"error":"HTTP 503"})");
}

TEST(Messages, LogLineWithoutItsStamp) {
    EXPECT_EQ(LogLineMessage("[12:34:56]  Transmissao parada."), "Transmissao parada.");
    EXPECT_EQ(LogLineMessage("no stamp"), "no stamp");
}
