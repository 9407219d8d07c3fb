// Writes kest(1) at build time: kest_manpage <date YYYY-MM-DD> <output file>.
//
// The commands, their flags and defaults come from kest's own command tree; what the tree does
// not hold (environment, exit codes, files) is written here, in the language of the help texts.
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cmd/cmd.h"
#include "config/config.h"
#include "manpage/manpage.h"

namespace {

using kest::manpage::Item;
using kest::manpage::Section;

Section exitStatus() {
  return {"КОД ЗАВЕРШЕНИЯ",
          {},
          {{"0", "Успешное завершение, а также когда выведена справка."},
           {"1",
            "Ошибка в командной строке; сервер llama.cpp не прошёл проверку `kest connect`; "
            "шлюз `kest serve` не смог принимать соединения или не остановился вовремя."}}};
}

Section environment() {
  return {
      "ОКРУЖЕНИЕ",
      {"Переменные читаются один раз при запуске; пустая переменная считается незаданной."},
      {{"LLAMA_BASE_URL",
        "(serve) адрес сервера llama.cpp, когда флаг `--llama-url` не задан; несколько адресов "
        "— через запятую."},
       {"KEST_MODELS",
        "(serve) имена моделей и их цели, как у флага `--model`: пары ИМЯ=ЦЕЛЬ через запятую; "
        "флаг `--model` с тем же именем важнее."},
       {"LLAMA_API_KEY",
        "(scan, serve, connect) если задана и не пуста, передаётся серверу llama.cpp в заголовке "
        "`Authorization: Bearer <ключ>` (при проверках сервера и на локальном шаге маршрута "
        "чата); другим серверам не отправляется и никогда не печатается."},
       {"OPENROUTER_API_KEY", "(serve) включает запасной маршрут в облако OpenRouter."},
       {"KEST_API_KEY",
        "(serve) ключ шлюза, когда флаг `--api-key` пуст: все запросы, кроме OPTIONS и GET "
        "/health, должны нести его в `Authorization: Bearer <ключ>` или `x-api-key`; никогда "
        "не печатается и не отправляется дальше. (setup) если задана, блок Codex получает "
        "`env_key = \"KEST_API_KEY\"`."},
       {"KESTRELHUB_GATEWAY", "(connect) URL шлюза, когда флаг `--gateway` пуст."},
       {"KESTRELHUB_API_KEY", "(connect) токен, когда флаг `--token` пуст."},
       {"HTTP_PROXY, HTTPS_PROXY, NO_PROXY",
        "(все запросы) прокси-серверы; имена в верхнем или нижнем регистре. Для адресов "
        "loopback прокси не используется."}}};
}

Section files() {
  return {"ФАЙЛЫ",
          {"Файлов настроек нет; kest ничего не сохраняет между запусками. Все настройки "
           "задаются флагами и переменными окружения."},
          {}};
}

Section notes() {
  return {"ЗАМЕЧАНИЯ",
          {"Сценарии автодополнения для bash, zsh и fish устанавливаются вместе с kest, и "
           "оболочка подхватывает их сама. Дополнения zsh работают, только когда загружена его "
           "система дополнений: достаточно один раз добавить в ~/.zshrc строку "
           "`autoload -U compinit && compinit`.",
           "Без установки сценарий для своей оболочки печатает `kest completion bash`, "
           "`kest completion zsh`, `kest completion fish` или `kest completion powershell`; "
           "сценарий вызывает `kest` по имени, поэтому утилита kest должна быть в PATH."},
          {}};
}

kest::manpage::Page kestPage(const std::string& date) {
  return {date,
          std::string("kest ") + kest::config::kVersion,
          "Команды пользователя",
          {exitStatus(), environment(), files(), notes()}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kest_manpage <date YYYY-MM-DD> <output file>\n";
    return 2;
  }
  auto root = kest::cmd::NewRootCommand();
  // `help` and `completion` are attached by a run of the command line and only for its length,
  // so the page is written from inside such a run: a command of this program alone, hidden like
  // every command that the page leaves out.
  std::string page;
  auto writer = std::make_unique<kest::cli::Command>("write-manual-page", "");
  writer->hidden = true;
  writer->action = [&](const std::vector<std::string>&) {
    page = kest::manpage::Render(*root, kestPage(argv[1]));
    return 0;
  };
  root->Add(std::move(writer));
  if (kest::cli::Execute(*root, {"write-manual-page"}, std::cout, std::cerr) != 0) return 1;

  std::ofstream out(argv[2], std::ios::binary);
  out << page;
  out.close();
  if (!out) {
    std::cerr << "kest_manpage: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
