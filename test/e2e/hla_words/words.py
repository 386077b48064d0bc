"""Joins the characters that "Async Serial" decodes into words: one "word"
frame per run of characters up to the separator, from the first character's
start to the separator's end."""

from varnel.analyzers import AnalyzerFrame, ChoicesSetting, HighLevelAnalyzer, StringSetting


class Words(HighLevelAnalyzer):
    separator = StringSetting(label="Separator")
    case = ChoicesSetting(["as is", "upper"], label="Case")

    result_types = {"word": {"format": "{{data.text}}"}}

    def __init__(self, settings=None):
        super().__init__(settings)
        self.characters = []
        self.start = None

    def decode(self, frame):
        character = chr(int(frame.data["Decimal"]))
        if character != self.separator:
            if self.start is None:
                self.start = frame.start_time
            self.characters.append(character)
            return None
        if self.start is None:
            return None
        text = "".join(self.characters)
        if self.case == "upper":
            text = text.upper()
        word = AnalyzerFrame("word", self.start, frame.end_time, {"text": text, "length": len(text)})
        self.characters = []
        self.start = None
        return word
