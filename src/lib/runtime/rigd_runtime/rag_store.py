"""The persistent vector store of retrieval: four collections (audio, images, video frames, text chunks) in
local_chroma under the datasets folder, kept across starts, and the adding of a folder's files to them. Every
modality is added in one store call; a text file's chunks are embedded in one model call."""

from __future__ import annotations

import os
import shutil
import stat
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from chromadb.api.types import EmbeddingFunction

from rigd_runtime.rag_media import TARGET_SAMPLE_RATE, AudioLoader, clip_model, extract_frames

STORE_FOLDER = "local_chroma"
TEXT_CHUNK_SIZE, TEXT_CHUNK_OVERLAP = 300, 100
INIT_OK, INIT_FAIL = "Init OK", "Init Fail"


def device() -> str:
    import torch

    return "cuda" if torch.cuda.is_available() else "cpu"


class CLAPEmbeddingFunction(EmbeddingFunction[Any]):  # type: ignore[misc, unused-ignore]
    """Audio records and texts into one space, by the CLAP model and processor in the model's folder."""

    def __init__(self, model_path: str) -> None:
        from transformers import ClapModel, ClapProcessor

        self.model_path = model_path
        self.device = device()
        self.model = ClapModel.from_pretrained(model_path).to(self.device).eval()
        self.processor = ClapProcessor.from_pretrained(model_path)

    @staticmethod
    def name() -> str:
        return "clap"

    def get_config(self) -> dict[str, Any]:
        return {"model_path": self.model_path}

    @staticmethod
    def build_from_config(config: dict[str, Any]) -> CLAPEmbeddingFunction:
        return CLAPEmbeddingFunction(str(config["model_path"]))

    def _features(self, item: Any) -> list[float] | None:
        import torch

        if item is None:
            return None
        with torch.no_grad():
            if isinstance(item, dict) and "waveform" in item:
                inputs = self.processor(
                    audio=item["waveform"], sampling_rate=TARGET_SAMPLE_RATE, return_tensors="pt"
                ).to(self.device)
                features = self.model.get_audio_features(**inputs)
            elif isinstance(item, str):
                inputs = self.processor(text=item, return_tensors="pt").to(self.device)
                features = self.model.get_text_features(**inputs)
            else:
                raise ValueError(f"Unsupported input type: {type(item)}")
        tensor = getattr(features, "pooler_output", features)
        return [float(value) for value in tensor.reshape(-1).cpu()]

    def __call__(self, input: Any) -> Any:  # Chroma passes the items by this name
        return [self._features(item) for item in input]


def clip_embedding(model_path: str) -> Any:
    """CLIP over the folder's weights: images (items) and query texts into one space."""
    from chromadb.utils.embedding_functions import OpenCLIPEmbeddingFunction

    name, weights = clip_model(model_path)
    return OpenCLIPEmbeddingFunction(model_name=name, checkpoint=weights, device=device())


@dataclass
class EmbeddingModels:
    """The folders of one start's embedding models; None leaves that modality out."""

    text: str
    audio: str | None = None
    image: str | None = None
    video: str | None = None


class RagStore:
    def __init__(self, models: EmbeddingModels) -> None:
        self.models = models
        self.client: Any = None
        self.audio_collection: Any = None
        self.image_collection: Any = None
        self.video_collection: Any = None
        self.text_collection: Any = None
        self.audio_embedding: CLAPEmbeddingFunction | None = None
        self.sentence_model: Any = None

    def init_db(self, datasets_folder: str) -> str:
        """Opens the store and gets or creates the collections of the chosen models: "Init OK" or "Init Fail". A CLIP
        model that does not load fails the start (raises)."""
        import chromadb
        from chromadb.config import Settings

        path = os.path.join(datasets_folder, STORE_FOLDER)
        try:
            self.client = chromadb.PersistentClient(path=path, settings=Settings(anonymized_telemetry=False))
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
            if self.models.audio:
                self.audio_embedding = CLAPEmbeddingFunction(self.models.audio)
                self.audio_collection = self.client.get_or_create_collection(
                    "audio_collection", embedding_function=self.audio_embedding, data_loader=AudioLoader()
                )
        except Exception as error:  # noqa: BLE001 - the start reports it as a failed init
            print(f"Error opening the vector store: {error}", file=sys.stderr, flush=True)
            return INIT_FAIL
        for attribute, name, model in (
            ("image_collection", "image_collection", self.models.image),
            ("video_collection", "video_collection", self.models.video),
        ):
            if not model:
                continue
            embedding = clip_embedding(model)
            try:
                setattr(self, attribute, self._image_collection(name, embedding))
            except Exception as error:  # noqa: BLE001
                print(f"Error creating {name}: {error}", file=sys.stderr, flush=True)
                return INIT_FAIL
        try:
            self.text_collection = self.client.get_or_create_collection("text_collection")
        except Exception as error:  # noqa: BLE001
            print(f"Error creating text_collection: {error}", file=sys.stderr, flush=True)
            return INIT_FAIL
        print(f"Collections: {self.counts()}", flush=True)
        return INIT_OK

    def _image_collection(self, name: str, embedding: Any) -> Any:
        from chromadb.utils.data_loaders import ImageLoader

        return self.client.get_or_create_collection(name, embedding_function=embedding, data_loader=ImageLoader())

    def counts(self) -> dict[str, int]:
        collections = {
            "audio_collection": self.audio_collection,
            "image_collection": self.image_collection,
            "video_collection": self.video_collection,
            "text_collection": self.text_collection,
        }
        return {name: collection.count() for name, collection in collections.items() if collection is not None}

    def add_audio(self, folder: str) -> None:
        """Every .wav as an item named by the file's name without its extension; undecodable ones are left out."""
        names = [name for name in os.listdir(folder) if name.endswith(".wav")]
        uris = [os.path.join(folder, name) for name in names]
        records = AudioLoader(TARGET_SAMPLE_RATE)(list(uris))
        kept = [
            (os.path.splitext(name)[0], uri, record)
            for name, uri, record in zip(names, uris, records, strict=True)
            if record
        ]
        if not kept:
            return
        assert self.audio_embedding is not None  # made with the audio collection
        self.audio_collection.add(
            ids=[item[0] for item in kept],
            uris=[item[1] for item in kept],
            embeddings=self.audio_embedding([r for *_, r in kept]),
        )

    def add_images(self, folder: str) -> None:
        """Every .jpg and .png, its id its place in the sorted listing (other entries count too)."""
        items = [
            (str(number), os.path.join(folder, name))
            for number, name in enumerate(sorted(os.listdir(folder)))
            if name.endswith((".jpg", ".png"))
        ]
        if items:
            self.image_collection.add(ids=[i for i, _ in items], uris=[uri for _, uri in items])

    def add_video_frames(self, folder: str, datasets_folder: str) -> None:
        """The frames of the folder's videos, sampled anew at every start, each pointing back to its video."""
        frames = os.path.join(datasets_folder, folder.split("/")[-1] + "_frames_output")
        if os.path.exists(frames):
            shutil.rmtree(frames)
        extract_frames(folder, frames)
        ids, uris, metadatas = [], [], []
        for name in os.listdir(folder):
            if not name.endswith(".mp4"):
                continue
            title = name[:-4]
            video_frames = os.path.join(frames, title)
            files = (
                [file for file in os.listdir(video_frames) if file.endswith(".jpg")]
                if os.path.isdir(video_frames)
                else []
            )
            if not files:
                print(f"No frames of {name}: skipped", file=sys.stderr, flush=True)
                continue
            for file in files:
                ids.append(f"{os.path.splitext(file)[0]}_{title}")
                uris.append(os.path.join(video_frames, file))
                metadatas.append({"video_uri": os.path.join(folder, title + ".mp4")})
        if ids:
            self.video_collection.add(ids=ids, uris=uris, metadatas=metadatas)

    def add_texts(self, folder: str) -> None:
        """Every document the readers take, cut into overlapping chunks, embedded by the text model."""
        from llama_index.core.node_parser import SentenceSplitter
        from sentence_transformers import SentenceTransformer

        self.sentence_model = SentenceTransformer(self.models.text, device=device())
        splitter = SentenceSplitter(chunk_size=TEXT_CHUNK_SIZE, chunk_overlap=TEXT_CHUNK_OVERLAP)
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            reader = reader_for(name)
            if reader is None or not os.path.isfile(path):
                continue
            try:
                documents = reader(path)
            except Exception as error:  # noqa: BLE001 - a document a reader refuses is skipped
                print(f"Error reading {path}: {error}", file=sys.stderr, flush=True)
                continue
            texts = [node.get_content() for node in splitter.get_nodes_from_documents(documents)]
            if not texts:
                continue
            embeddings = self.sentence_model.encode(texts).tolist()
            self.text_collection.add(
                documents=texts,
                embeddings=embeddings,
                metadatas=[{"filename": name} for _ in texts],
                ids=[f"{name}_{number}" for number in range(len(texts))],
            )


def _generic(path: str) -> list[Any]:
    from llama_index.core import SimpleDirectoryReader

    return list(SimpleDirectoryReader(input_files=[path], filename_as_id=True).load_data())


def _flat(path: str) -> list[Any]:
    from llama_index.readers.file import FlatReader

    return list(FlatReader().load_data(Path(path)))


def _docx(path: str) -> list[Any]:
    from llama_index.readers.file import DocxReader

    return list(DocxReader().load_data(Path(path)))


def _pdf(path: str) -> list[Any]:
    from llama_index.readers.file import PDFReader

    return list(PDFReader().load_data(Path(path)))


def _csv(path: str) -> list[Any]:
    from llama_index.readers.file import CSVReader

    return list(CSVReader().load_data(Path(path)))


READERS: dict[str, Callable[[str], list[Any]]] = {
    ".json": _generic,
    ".txt": _flat,
    ".docx": _docx,
    ".pdf": _pdf,
    ".csv": _csv,
    ".xlsx": _generic,
}


def reader_for(name: str) -> Callable[[str], list[Any]] | None:
    for ending, reader in READERS.items():
        if name.endswith(ending):
            return reader
    return None
