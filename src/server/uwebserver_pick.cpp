// The routes of the native dialogs: the web UI asks for audio files or a music
// folder, the desktop's dialog opens on the UI thread while the request waits,
// and the answer carries what the user chose.
#include "server/uwebserver.h"

void TRuviaHttpServer::Busy(TWebResponse& A) {
    A.Status = 503;
    A.SetHeader("Retry-After", "5");
    A.Body = ErrorDocument("ocupado: muitas esperas em andamento");
}

void TRuviaHttpServer::AddPickRoutes() {
    AddRoute({"/api/fs/pick-files", "POST", CJsonUtf8, [this](const TWebRequest&, TWebResponse& A) {
                  const TRouteQuota::TTicket Place = FDialogQuota.Take();
                  if (!Place.Held()) return Busy(A);
                  std::string Err;
                  A.Body = RunPickFiles(ErrorDocument("sem dialogo"), &Err);
                  if (!Err.empty()) A.Body = ErrorDocument(Err);
              }});
    AddRoute({"/api/fs/pick-folder", "POST", CJsonUtf8, [this](const TWebRequest&, TWebResponse& A) {
                  const TRouteQuota::TTicket Place = FDialogQuota.Take();
                  if (!Place.Held()) return Busy(A);
                  std::string Err;
                  const std::string Path = RunPickFolder("", &Err);
                  if (!Err.empty())
                      A.Body = ErrorDocument(Err);
                  else if (Path.empty())
                      A.Body = "{\"ok\":false,\"cancelled\":true}";
                  else
                      A.Body = TJsonObject().Bool("ok", true).Str("path", Path).Text();
              }});
}
