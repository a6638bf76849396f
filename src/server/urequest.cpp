/*
 * Wraps an nlohmann JSON object behind a private implementation. Parse replaces the stored object,
 * and each accessor looks up a top-level member and converts it. On a missing member or a type
 * mismatch it returns the caller's default instead of throwing. A copy duplicates the whole parsed
 * value.
 */
#include "server/urequest.h"

#include "base/utext.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

struct TRequestBody::TImpl {
    nlohmann::json Value = nlohmann::json::object();

    const nlohmann::json* Member(const std::string& Key) const {
        const auto It = Value.find(Key);
        return It == Value.end() ? nullptr : &*It;
    }
};

TRequestBody::TRequestBody() : FImpl(std::make_unique<TImpl>()) {}
TRequestBody::~TRequestBody() = default;
TRequestBody::TRequestBody(const TRequestBody& O) : FImpl(std::make_unique<TImpl>(*O.FImpl)) {}
TRequestBody& TRequestBody::operator=(const TRequestBody& O) {
    if (this != &O) *FImpl = *O.FImpl;
    return *this;
}

bool TRequestBody::Parse(const std::string& Text, std::string& Error) {
    // Reset first, so a failed parse leaves an empty body rather than the previous request's
    // members.
    FImpl->Value = nlohmann::json::object();
    // A blank body is an empty object, not an error.
    if (TrimText(Text).empty()) return true;
    // Parses without exceptions; a syntax error yields a discarded value.
    nlohmann::json V = nlohmann::json::parse(Text, nullptr, false);
    if (V.is_discarded()) {
        Error = "corpo do pedido nao e JSON";
        return false;
    }
    if (!V.is_object()) {
        Error = "corpo do pedido nao e um objeto JSON";
        return false;
    }
    FImpl->Value = std::move(V);
    return true;
}

bool TRequestBody::Has(const std::string& Key) const {
    return FImpl->Member(Key) != nullptr;
}

std::string TRequestBody::Str(const std::string& Key, const std::string& Default) const {
    const nlohmann::json* M = FImpl->Member(Key);
    if (!M || !M->is_string()) return Default;
    return M->get<std::string>();
}

std::string TRequestBody::Path(const std::string& Key) const {
    return NameFromText(Str(Key));
}

int32_t TRequestBody::Int(const std::string& Key, int32_t Default) const {
    const nlohmann::json* M = FImpl->Member(Key);
    if (!M) return Default;
    if (M->is_number_integer()) {
        // Unsigned values are checked apart from the rest; for example 3000000000 is above the
        // int32 maximum and gives Default.
        if (M->is_number_unsigned()) {
            const uint64_t U = M->get<uint64_t>();
            return U > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? Default
                                                                                  : static_cast<int32_t>(U);
        }
        const int64_t I = M->get<int64_t>();
        if (I < std::numeric_limits<int32_t>::min() || I > std::numeric_limits<int32_t>::max())
            return Default;
        return static_cast<int32_t>(I);
    }
    if (M->is_number_float()) {
        // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and infinities fail
        // isfinite and give Default.
        const double D = std::trunc(M->get<double>());
        if (!std::isfinite(D) || D < std::numeric_limits<int32_t>::min() ||
            D > std::numeric_limits<int32_t>::max())
            return Default;
        return static_cast<int32_t>(D);
    }
    return Default;
}

bool TRequestBody::Bool(const std::string& Key, bool Default) const {
    const nlohmann::json* M = FImpl->Member(Key);
    return M && M->is_boolean() ? M->get<bool>() : Default;
}

std::vector<std::string> TRequestBody::Paths(const std::string& Key) const {
    std::vector<std::string> R;
    const nlohmann::json* M = FImpl->Member(Key);
    if (!M || !M->is_array()) return R;
    for (const nlohmann::json& E : *M)
        if (E.is_string()) R.push_back(NameFromText(E.get<std::string>()));
    return R;
}
