"""The question-answering side of retrieval: the language model wrapped for the retrieval framework, the query
engine over the text collection, and the nearest media of a question."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

CONTEXT_WINDOW = 3900
MEMORY_TOKENS = 4000
TOP_K = 20
RESPONSE_MODES = ("tree_summarize", "refine", "compact", "simple_summarize", "generation", "no_text")


def load_language_model(path: str, temperature: float, max_new_tokens: int) -> Any:
    """The model and its tokenizer as the framework's language model (made the process-wide one)."""
    import torch
    from llama_index.core import Settings
    from llama_index.llms.huggingface import HuggingFaceLLM
    from transformers import AutoConfig, AutoModelForCausalLM, AutoTokenizer, Gemma3ForConditionalGeneration

    tokenizer = AutoTokenizer.from_pretrained(
        path, add_bos_token=True, add_eos_token=True, padding_side="left", device_map="auto", trust_remote_code=True
    )
    config = AutoConfig.from_pretrained(path)
    if "Gemma3ForConditionalGeneration" in (getattr(config, "architectures", None) or []):
        model = Gemma3ForConditionalGeneration.from_pretrained(
            path, attn_implementation="sdpa", dtype=torch.bfloat16, device_map="auto"
        )
        model.config.text_config._attn_implementation = "sdpa"
        model.generation_config.disable_compile = True
    else:
        model = AutoModelForCausalLM.from_pretrained(path, dtype=torch.bfloat16, device_map="auto")
    llm = HuggingFaceLLM(
        model=model,
        tokenizer=tokenizer,
        context_window=CONTEXT_WINDOW,
        max_new_tokens=max_new_tokens,
        generate_kwargs={
            "do_sample": True,
            "temperature": temperature,
            "top_k": TOP_K,
            "pad_token_id": tokenizer.eos_token_id,
        },
        device_map="auto",
    )
    Settings.llm = llm
    return llm


def text_index(text_collection: Any, text_model: str) -> Any:
    """The framework's index over the text collection; questions are embedded by the text model."""
    from llama_index.core import Settings, VectorStoreIndex
    from llama_index.embeddings.huggingface import HuggingFaceEmbedding
    from llama_index.vector_stores.chroma import ChromaVectorStore

    Settings.embed_model = HuggingFaceEmbedding(model_name=text_model)
    return VectorStoreIndex.from_vector_store(ChromaVectorStore(chroma_collection=text_collection))


def query_engine(index: Any, prompt: str, response_mode: str, similarity_top_k: int) -> Any:
    from llama_index.core import PromptTemplate
    from llama_index.core.memory import ChatMemoryBuffer

    return index.as_query_engine(
        text_qa_template=PromptTemplate(prompt),
        response_mode=response_mode,
        similarity_top_k=similarity_top_k,
        memory=ChatMemoryBuffer.from_defaults(token_limit=MEMORY_TOKENS),
        verbose=True,
        streaming=True,
    )


def answer_pieces(engine: Any, question: str) -> tuple[list[str], Iterator[str]]:
    """The ids of the chunks the answer is grounded in, and the answer as it is written."""
    response = engine.query(question)
    sources = [str(source.node.node_id) for source in getattr(response, "source_nodes", None) or []]
    return sources, _pieces(response)


def _pieces(response: Any) -> Iterator[str]:
    pieces = getattr(response, "response_gen", None)
    if pieces is None:
        text = getattr(response, "response", None)
        if text:
            yield str(text)
        return
    for piece in pieces:
        yield str(piece)


def nearest_uris(collection: Any, question: str, max_results: int, max_distance: float) -> list[str]:
    """The URIs of the nearest items, nearest first, that lie within max_distance."""
    found = collection.query(query_texts=[question], n_results=max_results, include=["uris", "distances"])
    return [
        uri for uri, distance in zip(found["uris"][0], found["distances"][0], strict=True) if distance <= max_distance
    ]


def nearest_videos(collection: Any, question: str, max_results: int, max_distance: float) -> list[str]:
    """The videos of the nearest frames within max_distance, each once, at most max_results of them."""
    found = collection.query(query_texts=[question], n_results=max_results, include=["uris", "distances", "metadatas"])
    videos: list[str] = []
    for distance, metadata in zip(found["distances"][0], found["metadatas"][0], strict=True):
        video = (metadata or {}).get("video_uri")
        if distance <= max_distance and video and video not in videos:
            videos.append(str(video))
        if len(videos) >= max_results:
            break
    return videos
