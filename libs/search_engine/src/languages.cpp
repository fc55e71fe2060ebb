/*
 * Holds one constant table that ties a tokenizer name to a stemmer name and a list of stop words,
 * and finds entries in it by either name. ranking.cpp goes from a field's stemmer to its entry and
 * feeds the words to a stopper. It cuts the list at spaces, so a piece of a list that continues on
 * the next line has to end in a space: without it "van" and "veel" would become the one word
 * "vanveel". Results point into the table, which is constexpr, so they stay valid for the whole
 * program and callers free nothing.
 */
#include "languages.hpp"

#include <algorithm>
#include <array>

namespace quon::search_engine::detail {
namespace {

// Short lists of each language's commonest function words (after the usual Snowball ones): the
// words that carry no topic. Content words that happen to be frequent are left in on purpose.
constexpr std::array kLanguages{
    Language{"ca_stem", "catalan",
             "a al als amb antes com de del dels el els en entre era es ha han hi i la les li lo "
             "més no o on per però perquè que qui se si sense seu seus són sobre també te un una uns "
             "unes va"},
    Language{"da_stem", "danish",
             "af alle at blev de den der det dig du efter eller en er et for fra har hun hvad i ikke "
             "jeg kan man med men mig og om os på se sig som til var ved vi"},
    Language{"de_stem", "german",
             "aber alle als am an auch auf aus bei bin bis da das dass dem den der des die doch du "
             "durch ein eine einem einen einer eines er es für hat hatte ich ihr im in ist ja kann "
             "mit nach nicht noch nur ob oder sich sie sind so über um und uns von vor war was wie "
             "wir wird zu zum zur"},
    Language{"en_stem", "english",
             "a about above after again against all am an and any are as at be because been before "
             "being below between both but by can could did do does doing down during each few for "
             "from further had has have having he her here hers herself him himself his how i if in "
             "into is it its itself me more most my myself no nor not of off on once only or other "
             "our ours out over own same she should so some such than that the their theirs them "
             "themselves then there these they this those through to too under until up very was we "
             "were what when where which while who whom why will with would you your yours"},
    Language{"es_stem", "spanish",
             "a al algo como con cual cuando de del desde donde el ella ellos en entre era es esta "
             "este esto fue ha han hay la las le les lo los más me mi muy no nos o para pero por "
             "porque que quien se sea ser si sin sobre son su sus también te tiene todo un una uno "
             "unos y ya yo"},
    Language{"fi_stem", "finnish",
             "ei että he hän ja jos kanssa kuin kun me mikä minä mutta myös ne niin nyt ole oli on "
             "ovat se sekä sen siitä sinä tai tämä tässä te vaan vai voi"},
    Language{"fr_stem", "french",
             "à au aux avec ce ces dans de des du elle en est et eux il ils je la le les leur lui ma "
             "mais me même mes moi mon ne nos notre nous on ou où par pas pour qu que qui sa se ses "
             "son sont sur ta te tes toi ton tu un une vos votre vous y"},
    Language{"hu_stem", "hungarian",
             "a az azt be de egy el én és hogy ki le meg mi mint nem össze ő sem volt van vagy "
             "voltak csak még már is ha"},
    Language{"id_stem", "indonesian",
             "ada adalah akan atau bahwa bisa dalam dan dari dengan di ia ini itu juga ke kami kita "
             "mereka oleh pada saya sebagai sudah tidak untuk yang"},
    Language{"it_stem", "italian",
             "a ad al alla alle anche che chi ci come con da dal dalla dei del della delle di e è ed "
             "gli ha hanno i il in io la le lo ma mi ne nei nel nella non o per più quale questo se "
             "si sono su sua suo tra un una uno"},
    Language{"nl_stem", "dutch",
             "aan al als bij dan dat de der deze die dit door een en er had heb het hij hoe ik in is "
             "je kan maar me met mij na naar niet nog of om ook op over te tot u uit van veel voor "
             "was wat we wel werd wie wij zal ze zei zich zij zijn zo"},
    Language{"no_stem", "norwegian",
             "at av de den der det du eller en er et for fra han har hun i ikke jeg kan man med men "
             "og om på seg skal som til var ved vi å"},
    Language{"pt_stem", "portuguese",
             "a ao aos as com como da das de do dos e é ela ele em entre era essa esse eu foi há "
             "isso já mais mas me muito na nas não no nos o os ou para pela pelo por que se sem ser "
             "seu sua são também um uma"},
    Language{"ro_stem", "romanian",
             "a ai al ale am ca care ce cu de din după este eu fi în la lui mai ne nu o pe pentru sa "
             "să se si și sunt un una unei unui"},
    Language{"ru_stem", "russian",
             "а без бы был была были было в вы да для до его ее если есть же за и из или им их к как "
             "ко мы на не него нет ни но о об однако он она они от по при с со так также там то тот "
             "ты у уже что чтобы это я"},
    Language{"sv_stem", "swedish",
             "att av de den det du efter eller en ett för från han har hon i inte jag kan man med "
             "men mot när och om på sig som till under var vi vid är"},
    Language{"tr_stem", "turkish",
             "ama bir bu da daha de diye gibi için ile ise ki mi ne o olan olarak sonra şu ve veya "
             "ya"},
};

}  // namespace

// The view covers the table itself, in the order written above, and its string views refer to
// literals. A caller may keep the span or a pointer to an entry for as long as it likes, and
// threads can read it together since nothing writes to it.
std::span<const Language> languages() {
  // The array converts to a span that takes its length from the table, so a new entry needs no
  // count changed here.
  return kLanguages;
}

// The name must match in full and in case: "en_stem" gives the English entry, while "en",
// "EN_STEM" and "english" give null. Null is the normal answer for a name outside the table, so
// callers test it before reading the entry.
const Language* language_of_tokenizer(std::string_view tokenizer) {
  // A linear scan needs no order in the table, so an entry can go anywhere. The first match wins:
  // a second entry with the same tokenizer would never be returned.
  auto it = std::find_if(kLanguages.begin(), kLanguages.end(),
                         [&](const Language& l) { return l.tokenizer == tokenizer; });
  // The end iterator refers to no entry, so it is tested before `&*it` turns the iterator into a
  // pointer to the table's own element, not to a copy.
  return it == kLanguages.end() ? nullptr : &*it;
}

// add_stop_words in ranking.cpp calls this with a stemmer's name. On null it adds no words, and
// language_stopper then returns no stopper at all. The name has to be spelled as in the table:
// "french" finds the entry whose tokenizer is "fr_stem", but "fr" finds nothing.
const Language* language_of_stemmer(std::string_view stemmer) {
  // Should two tokenizers ever share a stemmer, this would return the earlier entry, and with it
  // that entry's stop words.
  auto it = std::find_if(kLanguages.begin(), kLanguages.end(),
                         [&](const Language& l) { return l.stemmer == stemmer; });
  // As in the lookup by tokenizer, the result is a pointer into the static table, or null when the
  // scan ran to its end.
  return it == kLanguages.end() ? nullptr : &*it;
}

}  // namespace quon::search_engine::detail
