#pragma once

// Mail in the scripts people write, and what a reader of each expects a search word to find in
// it: shared by the tests of every road to the search (the command bar, the agents' tool).

#include <string_view>

namespace norl::test {

// One conversation: its subject, its one participant's name and address, and a message of it
// whose body holds `body` (none when empty).
struct ScriptMail {
  std::string_view id;
  std::string_view subject;
  std::string_view sender;
  std::string_view body;
  std::string_view address = "x@example.net";
};

inline constexpr ScriptMail kScriptMails[] = {
    {"zh-meeting", "关于明天会议的安排", "王伟", ""},
    {"zh-invoice", "Re: 账单", "李娜", "请查收附件中的发票"},
    {"ja-meeting", "明日の会議について", "佐藤花子", "", "hanako@example.jp"},
    {"ja-invoice", "請求書を送付します", "山田太郎", ""},
    {"ja-kana", "プロジェクトのスケジュール", "鈴木", ""},
    {"th-meeting", "การประชุมพรุ่งนี้", "สมชาย", ""},
    {"ar-review", "مُرَاجَعَةُ الميزانية", "سَارَة", ""},
    {"ar-ahmad", "رسالة من أحمد", "أحمد إبراهيم", ""},
    {"he-budget", "תִּקְצִיב השנה", "דָּוִד", ""},
    {"tr-record", "Kayıt işlemi", "Işıl Demir", ""},
    {"tr-city", "İstanbul toplantısı", "Ayşe İnce", "", "AYSE.INCE@Example.com.tr"},
    {"ko-minutes", "회의록을 보냅니다", "김민수", ""},
    {"de-street", "Neue Adresse: Straße des Friedens 5", "Jürgen Groß", "", "j.gross@example.de"},
    {"en-plan", "budget/plan for Q3: O'Neil's -report", "Ann Lee", "", "Ann.Lee@Example.com"},
    {"fr-cafe", "Rendez-vous au café", "Zoé", "on se voit au cafe\xCC\x81 demain"},
};

struct ScriptQuery {
  std::string_view query;
  std::string_view mail;  // the id of the ScriptMail it is about
  bool found;
};

inline constexpr ScriptQuery kScriptQueries[] = {
    // Chinese: any word inside a run, at its start, inside or at its end, and a letter alone.
    {"会议", "zh-meeting", true},
    {"明天", "zh-meeting", true},
    {"安排", "zh-meeting", true},
    {"关于", "zh-meeting", true},
    {"明天会议", "zh-meeting", true},
    {"会", "zh-meeting", true},
    {"排", "zh-meeting", true},
    {"会谈", "zh-meeting", false},
    {"天明", "zh-meeting", false},
    {"发票", "zh-invoice", true},
    {"附件", "zh-invoice", true},
    {"账单", "zh-invoice", true},
    // Japanese: kanji and kana runs.
    {"会議", "ja-meeting", true},
    {"ついて", "ja-meeting", true},
    {"送付", "ja-invoice", true},
    {"請求書", "ja-invoice", true},
    {"太郎", "ja-invoice", true},
    {"山田", "ja-invoice", true},
    {"スケジュール", "ja-kana", true},
    {"ジュール", "ja-kana", true},
    {"会議", "ja-invoice", false},
    // Thai, written without spaces and with its vowel marks.
    {"ประชุม", "th-meeting", true},
    {"พรุ่งนี้", "th-meeting", true},
    {"ประชาชน", "th-meeting", false},
    // Arabic and Hebrew written without their vowel marks, and the alef forms.
    {"مراجعة", "ar-review", true},
    {"الميزانية", "ar-review", true},
    {"مُرَاجَعَةُ", "ar-review", true},
    {"احمد", "ar-ahmad", true},
    {"أحمد", "ar-ahmad", true},
    {"ابراهيم", "ar-ahmad", true},
    {"محمد", "ar-ahmad", false},
    {"תקציב", "he-budget", true},
    {"השנה", "he-budget", true},
    {"תִּקְצִיב", "he-budget", true},
    // Turkish dotless and dotted I, either way.
    {"KAYIT", "tr-record", true},
    {"kayıt", "tr-record", true},
    {"ışıl", "tr-record", true},
    {"IŞIL", "tr-record", true},
    {"istanbul", "tr-city", true},
    {"İSTANBUL", "tr-city", true},
    // What already held: Korean words with their endings, German, punctuation, accents.
    {"회의록", "ko-minutes", true},
    {"회의", "ko-minutes", true},
    {"straße", "de-street", true},
    {"jurgen", "de-street", true},
    {"budget/plan", "en-plan", true},
    {"Q3:", "en-plan", true},
    {"O'Neil", "en-plan", true},
    {"-report", "en-plan", true},
    {"cafe", "fr-cafe", true},
    {"café", "fr-cafe", true},
    {"zoe", "fr-cafe", true},
    // Participants by from: and to:, folded as the words are: case in any script, accents and
    // marks, Turkish I, the Arabic alef forms, a word inside a run of Chinese or Japanese, an
    // address's local part in any case.
    {"from:jurgen", "de-street", true},
    {"from:JÜRGEN", "de-street", true},
    {"to:jurg", "de-street", true},
    {"from:groß", "de-street", true},
    {"from:gross@example.de", "de-street", true},
    {"from:ışıl", "tr-record", true},
    {"from:isil", "tr-record", true},
    {"from:Işıl", "tr-record", true},
    {"from:ISIL", "tr-record", true},
    {"from:IŞIL", "tr-record", true},
    {"to:ince", "tr-city", true},
    {"from:İNCE", "tr-city", true},
    {"from:ayse", "tr-city", true},
    {"from:ayse.ince@example.com.tr", "tr-city", true},
    {"from:İstanbul", "tr-city", false},
    {"from:أحمد", "ar-ahmad", true},
    {"from:احمد", "ar-ahmad", true},
    {"from:ابراهيم", "ar-ahmad", true},
    {"from:سارة", "ar-review", true},
    {"from:سَارَة", "ar-review", true},
    {"from:דוד", "he-budget", true},
    {"from:太郎", "ja-invoice", true},
    {"from:田太", "ja-invoice", true},
    {"from:山田太郎", "ja-invoice", true},
    {"from:花子", "ja-meeting", true},
    {"from:hanako", "ja-meeting", true},
    {"from:会議", "ja-meeting", false},
    {"from:ชาย", "th-meeting", true},
    {"from:zoe", "fr-cafe", true},
    {"from:ann.lee@example.com", "en-plan", true},
    {"to:LEE@EXAMPLE", "en-plan", true},
    {"from:budget", "en-plan", false},
    {"from:jurgen", "tr-record", false},
};

}  // namespace norl::test
