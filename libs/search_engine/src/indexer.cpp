#include "indexer.hpp"

#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "ranking.hpp"
#include "stored_doc.hpp"
#include "xapian_guard.hpp"

namespace quon::search_engine::detail {

const std::string& StemCache::stem(const std::string& word) {
  // Enough for the words that come back often; a corpus with more starts again.
  constexpr std::size_t kMaxWords = 1 << 15;
  if (auto it = stems_.find(word); it != stems_.end()) return it->second;
  if (stems_.size() >= kMaxWords) stems_.clear();
  return stems_.emplace(word, stemmer_(word)).first->second;
}

Indexer::Indexer(const Schema& schema) : schema_(schema) {
  for (const Field& f : schema.fields) {
    // The Stem owns the cache (Xapian counts its references).
    stems_.emplace_back(f.stemmed() ? Xapian::Stem(new StemCache(f.language)) : Xapian::Stem());
    // Queries drop stop words: their stems would be a good part of the postings, never read.
    stoppers_.push_back(f.stemmed() && schema.analysis == Analysis::ranked ? language_stopper(f.language)
                                                                           : nullptr);
  }
  terms_.set_stopper_strategy(Xapian::TermGenerator::STOP_STEMMED);
}

namespace {

// One member value checked against its field; `where` names it in messages.
Result<void> check_value(const Field& f, const json::Value& v, const std::string& where, bool element) {
  const FieldTypeRow& row = f.kind();
  if (row.accepts(v)) return {};
  std::string got(json::type_name(v));
  if (row.refusal == RefusalDetail::string && v.is_string())
    got = "string " + quote(v.get_ref<const std::string&>());
  if (row.refusal == RefusalDetail::number && v.is_number()) got = "number " + v.dump();
  std::string expected(row.expected_one);
  if (!element) expected += " or an array of " + std::string(row.expected_many);
  return invalid(where + ": expected " + expected + ", got " + got);
}

}  // namespace

Result<PreparedDoc> Indexer::prepare(const json::Value& document, std::string generated_id) {
  auto out = guard([&] { return prepare_unguarded(document, std::move(generated_id)); });
  // The term generator's handle on the document is dropped here, on this thread: the document
  // moves on to the writer thread, and Xapian's reference counts are not atomic.
  (void)guard([&]() -> Result<void> {
    terms_.set_document(Xapian::Document());
    return {};
  });
  return out;
}

Result<PreparedDoc> Indexer::prepare_unguarded(const json::Value& document, std::string generated_id) {
  if (!document.is_object())
    return invalid("document must be a JSON object, got " + std::string(json::type_name(document)));
  PreparedDoc out;
  Xapian::Document& doc = out.doc;
  terms_.set_document(doc);

  // Stored members in name order; a null value stands for the generated id.
  std::vector<StoredMember> stored;
  stored.reserve(document.size() + 1);
  // An id is generated when the document has none; if the schema stores "id", the generated one is
  // written in its sorted place among the members.
  const bool has_id = schema_.id && document.contains("id");
  const bool insert_id = schema_.id && !has_id && schema_.id->stored;
  bool id_written = !insert_id;
  if (!has_id) {
    out.id = std::move(generated_id);
    out.generated_id = true;
  }

  for (auto it = document.begin(); it != document.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& value = it.value();
    if (!id_written && key > "id") {
      stored.push_back({"id", nullptr});
      id_written = true;
    }
    const Field* f = schema_.find(key);
    if (!f) {
      // "id" names the document whatever the setting: kept as an ordinary member, it would be
      // read back as the id of a document that has another one.
      if (schema_.unknown_fields == UnknownFields::reject || key == "id")
        return invalid("document: unknown field " + quote(key) + " (not in the schema)");
      if (schema_.unknown_fields == UnknownFields::store) stored.push_back({key, &value});
      continue;
    }
    const std::string where = "field " + quote(key);

    if (f->is_id) {
      if (!value.is_string() || value.get_ref<const std::string&>().empty())
        return invalid(
            where + ": expected a non-empty string, got " +
            (value.is_string() ? std::string("an empty string") : std::string(json::type_name(value))));
      const auto& id = value.get_ref<const std::string&>();
      if (id.size() + kIdPrefix.size() > kMaxTermBytes)
        return invalid(where + ": an id has at most " + std::to_string(kMaxTermBytes - kIdPrefix.size()) +
                       " bytes, got " + std::to_string(id.size()));
      out.id = id;
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        const json::Value& e = value[i];
        if (e.is_array() || e.is_object() || e.is_null())
          return invalid(where + "[" + std::to_string(i) + "]: expected " +
                         std::string(f->kind().expected_one) + ", got " + std::string(json::type_name(e)));
        if (auto r = check_value(*f, e, where + "[" + std::to_string(i) + "]", true); !r) return r.error();
      }
    } else if (value.is_object() || value.is_null()) {
      return invalid(where + ": expected " + std::string(f->kind().expected_one) + " or an array of " +
                     std::string(f->kind().expected_many) + ", got " + std::string(json::type_name(value)));
    } else if (auto r = check_value(*f, value, where, false); !r) {
      return r.error();
    }

    const bool array = value.is_array();
    const std::size_t n = array ? value.size() : 1;
    for (std::size_t i = 0; i < n; ++i) {
      const json::Value& v = array ? value[i] : value;
      if (f->indexed && !f->is_id) {
        if (f->tokenized()) {
          const auto& text = v.get_ref<const std::string&>();
          const auto at = static_cast<std::size_t>(f - schema_.fields.data());
          terms_.set_stemmer(stems_[at]);
          terms_.set_stopper(stoppers_[at].get());
          // Prefixed terms only: bare words reach every text field through the parser's default
          // prefixes, and each commit rewrites half the blocks it did with a second, unprefixed copy.
          terms_.index_text(text, 1, f->prefix);
          terms_.increase_termpos();
          if (schema_.analysis == Analysis::ranked)
            if (std::string whole = whole_value_term(*f, text); !whole.empty()) doc.add_term(whole);
        } else {
          std::string term = f->prefix + *f->kind().exact_term(v);
          if (term.size() > kMaxTermBytes)
            return invalid(where + ": a value indexed as one term has at most " +
                           std::to_string(kMaxTermBytes - f->prefix.size()) + " bytes, got " +
                           std::to_string(term.size() - f->prefix.size()));
          doc.add_boolean_term(term);
        }
      }
      if (f->fast && i == 0) doc.add_value(f->slot, slot_value(f->kind(), v));
    }
    if (f->stored) {
      stored.push_back({key, &value});
    }
  }
  if (!id_written) {
    stored.push_back({"id", nullptr});
  }
  doc.set_data(packer_.pack(encode_stored(stored, out.id)));
  // A stored id is read back from the stored document; the slot is only for ids not stored.
  if (!schema_.id || !schema_.id->stored) doc.add_value(kIdSlot, out.id);
  doc.add_boolean_term(std::string(kIdPrefix) + out.id);
  if (schema_.id && schema_.id->fast) doc.add_value(schema_.id->slot, out.id);
  return out;
}

// Applies the same limits as prepare, so an id that no document could have is refused before a
// lookup.
Result<void> check_id(std::string_view id, const std::string& where) {
  if (id.empty()) return invalid(where + " must not be empty");
  if (id.size() + kIdPrefix.size() > kMaxTermBytes)
    return invalid(where + ": an id has at most " + std::to_string(kMaxTermBytes - kIdPrefix.size()) +
                   " bytes, got " + std::to_string(id.size()));
  return {};
}

}  // namespace quon::search_engine::detail
