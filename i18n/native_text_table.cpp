#include <array>

#include "i18n/native_texts.hpp"

namespace halvern::i18n {

namespace {

struct Texts {
    std::string_view en, ru;
};

// The two characters \n are one line feed; \u00a0 is a no-break space.
constexpr std::array<Texts, kNativeTextCount> kTexts{{
    {"Programs", "Программы"},  // 0 dialog.gameLaunchFilter.native
    {"Choose the game launcher", "Файл запуска игры"},  // 1 dialog.gameLaunchTitle.native
    {"{hours}\u00a0hr\u00a0{minutes}\u00a0min", "{hours}\u00a0ч\u00a0{minutes}\u00a0мин"},  // 2 duration.hours.native
    {"{minutes}\u00a0min", "{minutes}\u00a0мин"},  // 3 duration.minutes.native
    {"under a minute", "меньше минуты"},  // 4 duration.underMinute.native
    {"Access already paused\nClick “Resume” in the Halvern window or tray", "Доступ уже приостановлен\nНажми «Возобновить» в окне Halvern или в трее"},  // 5 notify.alreadyPaused.native
    {"Browser on {platform}", "Браузер на {platform}"},  // 6 notify.deviceBrowser.native
    {"Browser", "Браузер"},  // 7 notify.deviceBrowserAny.native
    {"Telegram Desktop on {os}", "Telegram Desktop на {os}"},  // 8 notify.deviceDesktop.native
    {"{user}: new device\n{device} · Confirmed from “{by}”", "{user}: новое устройство\n{device} · Подтверждено с «{by}»"},  // 9 notify.deviceEndorsed.native
    {"{user}: new device\n{device} · Confirmed from another device", "{user}: новое устройство\n{device} · Подтверждено с другого устройства"},  // 10 notify.deviceEndorsedUnknown.native
    {"{user}: new device\n{device} · Allowed by the owner", "{user}: новое устройство\n{device} · Разрешил владелец"},  // 11 notify.deviceOwnerAllowed.native
    {"Telegram on {platform}", "Telegram на {platform}"},  // 12 notify.deviceTelegram.native
    {"Unknown device", "Неизвестное устройство"},  // 13 notify.deviceUnknown.native
    {"Controls aren't reaching the game\nInstall the driver in the Halvern window", "Управление не доходит до игры\nУстанови драйвер в окне Halvern"},  // 14 notify.driverNeeded.native
    {"New guest: {user}\nVia the owner's link", "Новый гость: {user}\nПо ссылке владельца"},  // 15 notify.guestInvited.native
    {"No active sessions", "Нет активных сеансов"},  // 16 notify.noSessions.native
    {"{user} is requesting access to the computer", "{user} просит доступ к компьютеру"},  // 17 notify.pairRequestBody.native
    {"Access request", "Запрос на доступ"},  // 18 notify.pairRequestTitle.native
    {"PC added to “{party}”\nLeader: {leader}", "ПК добавлен в пати «{party}»\nЛидер: {leader}"},  // 19 notify.partyAdded.native
    {"PC added to “{party}”\nParty guests will be able to connect once {leader} opens Halvern", "ПК добавлен в пати «{party}»\nГости пати смогут подключаться, когда {leader} откроет Halvern"},  // 20 notify.partyAddedWaiting.native
    {"Device list is full\nA new guest from “{party}” can't connect", "Список устройств полон\nНовый гость из пати «{party}» не подключится"},  // 21 notify.partyDeviceLimit.native
    {"New guest: {user}\nFrom “{party}”", "Новый гость: {user}\nИз пати «{party}»"},  // 22 notify.partyGuest.native
    {"New leader of “{party}”: {user}", "Новый лидер пати «{party}»: {user}"},  // 23 notify.partyLeader.native
    {"PC removed from “{party}”", "ПК убран из пати «{party}»"},  // 24 notify.partyLeft.native
    {"Access paused\nClick “Resume” in the Halvern window or tray", "Доступ приостановлен\nНажми «Возобновить» в окне Halvern или в трее"},  // 25 notify.paused.native
    {"{user} disconnected", "{user} отключается"},  // 26 notify.sessionEnded.native
    {"{user} is controlling this PC", "{user} управляет ПК"},  // 27 notify.sessionStarted.native
    {"Halvern", "Halvern"},  // 28 notify.title.native
    {"Couldn't update to {version}", "Не удалось обновить до {version}"},  // 29 notify.updateRolledBack.native
    {"Halvern updated to {version}", "Halvern обновлён до {version}"},  // 30 notify.updated.native
    {"Press OK to open the download page:", "Нажми «ОК», чтобы открыть страницу загрузки:"},  // 31 startup.webViewDownload.native
    {"Halvern needs the Microsoft Edge WebView2 Runtime.", "Для работы Halvern нужен Microsoft Edge WebView2 Runtime."},  // 32 startup.webViewMissing.native
    {"Halvern: during a session, starts the chosen game and brings it back to the front", "Halvern: во время сеанса запускает выбранную игру и возвращает её на экран"},  // 33 task.gameHelper.native
    {"End session", "Прервать сеанс"},  // 34 tray.endSession.native
    {"Pause access", "Приостановить доступ"},  // 35 tray.kill.native
    {"Quit", "Выход"},  // 36 tray.quit.native
    {"Resume", "Возобновить"},  // 37 tray.resume.native
    {"Show window", "Открыть окно"},  // 38 tray.show.native
    {"Ready to connect", "Готов к подключению"},  // 39 tray.statusIdle.native
    {"{user} is in control", "{user} управляет"},  // 40 tray.statusLive.native
    {"{users} are in control", "{users} управляют"},  // 41 tray.statusLiveMany.native
    {"Offline", "Нет связи"},  // 42 tray.statusOffline.native
    {"Paused", "На паузе"},  // 43 tray.statusPaused.native
}};

}  // namespace

std::string_view native_text_table(NativeTextId id, Locale locale) {
    const auto& t = kTexts[static_cast<std::size_t>(id)];
    return locale == Locale::Ru ? t.ru : t.en;
}

}  // namespace halvern::i18n
