"""Retrieval-augmented answers over a folder of documents, images, audio and videos: one engine per helper. A start
adds the folder to the persistent collections and loads the language model; a question streams the answer grounded
in the nearest text chunks, then the nearest audio files, images and videos.

    start {"folder", "datasets_folder", "model", "text_model", "audio_model", "image_model", "video_model",
           "temperature", "max_new_tokens", "response_mode", "similarity_top_k", "prompt", "gpu_maker"}
          -> end {"result": the start's outcome}
    ask   {"input", "max_distance", "max_results"}
          -> pieces "<TEXT>", the answer, "</TEXT>\\n\\n", then one piece per chosen media kind; end

A start's failures are outcomes ("Unsuccessfully start RAG : ..."); only a break-off is an error. A question fails
with an error when there is no query engine.
"""

from __future__ import annotations

import threading
import time
import traceback
from typing import Any

from rigd_runtime import runtime_setup
from rigd_runtime.channel import Channel, Message, run_helper
from rigd_runtime.rag_engine import (
    RESPONSE_MODES,
    answer_pieces,
    load_language_model,
    nearest_uris,
    nearest_videos,
    query_engine,
    text_index,
)
from rigd_runtime.rag_store import INIT_FAIL, EmbeddingModels, RagStore

PAUSE = 0.1
STARTED = "Successfully start RAG"
NO_TEXT_MODEL = "Unsuccessfully start RAG : You haven't choose the text embedding model"
INIT_FAILED = "Unsuccessfully init RAG DB"
START_FAILED = "Unsuccessfully start RAG : "


def optional_path(message: Message, key: str) -> str | None:
    value = message.get(key)
    return str(value) if value else None


class RagEngine:
    def __init__(self) -> None:
        self.store: RagStore | None = None
        self.llm: Any = None
        self.engine: Any = None
        self.lock = threading.Lock()  # a start and the questions take turns

    def start(self, channel: Channel, message: Message) -> None:
        with self.lock:
            outcome = self._start(message)
        print(outcome, flush=True)
        channel.end(message["id"], result=outcome)

    def _start(self, message: Message) -> str:
        text_model = optional_path(message, "text_model")
        if text_model is None:
            return NO_TEXT_MODEL
        response_mode = str(message.get("response_mode"))
        if response_mode not in RESPONSE_MODES:
            return f"{START_FAILED}Unknown response_mode {response_mode!r}: one of {', '.join(RESPONSE_MODES)}"
        models = EmbeddingModels(
            text=text_model,
            audio=optional_path(message, "audio_model"),
            image=optional_path(message, "image_model"),
            video=optional_path(message, "video_model"),
        )
        try:
            folder, model = optional_path(message, "folder"), optional_path(message, "model")
            if folder is None:
                raise ValueError("No folder was chosen (FileFolder)")
            if model is None:
                raise ValueError("No language model was chosen (Chosen_Model)")
            runtime_setup.prepare(str(message.get("gpu_maker", "")))
            datasets_folder = str(message["datasets_folder"])
            store = self.store = RagStore(models)
            if store.init_db(datasets_folder) == INIT_FAIL:
                return INIT_FAILED
            if models.audio:
                store.add_audio(folder)
            if models.image:
                store.add_images(folder)
            if models.video:
                store.add_video_frames(folder, datasets_folder)
            store.add_texts(folder)
            print(f"Collections after adding {folder}: {store.counts()}", flush=True)
            index = text_index(store.text_collection, models.text)
            self.llm = load_language_model(model, float(message["temperature"]), int(message["max_new_tokens"]))
        except Exception as error:  # noqa: BLE001 - the start's outcome names it
            traceback.print_exc()
            return START_FAILED + str(error)
        try:
            self.engine = query_engine(index, str(message["prompt"]), response_mode, int(message["similarity_top_k"]))
        except Exception:  # noqa: BLE001 - the start stands; its questions fail
            traceback.print_exc()
            self.engine = None
        return STARTED

    def ask(self, channel: Channel, message: Message) -> None:
        with self.lock:
            store, engine = self.store, self.engine
            if store is None or engine is None:
                raise RuntimeError("The RAG engine is not ready (no start, or its query engine failed)")
            question = str(message["input"])
            max_results, max_distance = int(message["max_results"]), float(message["max_distance"])
            audio = images = videos = None
            if store.audio_collection is not None:
                audio = nearest_uris(store.audio_collection, question, max_results, max_distance)
            if store.image_collection is not None:
                images = nearest_uris(store.image_collection, question, max_results, max_distance)
            if store.video_collection is not None:
                videos = nearest_videos(store.video_collection, question, max_results, max_distance)
            request = message["id"]
            sources, pieces = answer_pieces(engine, question)
            print(f"Grounded in: {', '.join(sources) or 'nothing'}", flush=True)
            channel.piece(request, "<TEXT>")
            for piece in pieces:
                channel.piece(request, piece)
            channel.piece(request, "</TEXT>\n\n")
            for found, tag, gap in ((audio, "AUDIO", "\n\n"), (images, "IMG", "\n\n"), (videos, "VIDEO", "\n")):
                time.sleep(PAUSE)
                if found is not None:
                    channel.piece(request, "".join(f"<{tag}>{uri}</{tag}>{gap}" for uri in found) + "\n")
            time.sleep(PAUSE)
        channel.end(request)


def main() -> None:
    engine = RagEngine()
    run_helper({"start": engine.start, "ask": engine.ask}, finish_running=True)


if __name__ == "__main__":
    main()
