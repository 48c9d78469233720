#include "site/account.hpp"

#include "home/settings.hpp"

namespace bc {

Json site_account_summary(const std::filesystem::path& home) {
    Json settings = load_settings(home);
    const Json* site = json_member(settings, "site");
    auto copy = [&](const char* key) -> Json {
        const Json* m = site ? json_member(*site, key) : nullptr;
        return m ? *m : Json();
    };
    return Json{{"email", copy("email")}, {"published", copy("published")}};
}

}  // namespace bc
