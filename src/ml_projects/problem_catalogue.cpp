/*
 * Holds the catalogue as static tables built on first use and turns them into JSON. Categories are
 * numbered 1 to 4 by their position in problem_categories, and packages_of, annotation_kind and
 * annotation_tool all key on the same numbers. Reordering one table without the others therefore
 * changes what a category number means. problem_details emits each package with its algorithm
 * list, and problem_categories embeds annotation_kind for each category.
 */
#include "ml_projects/problem_catalogue.hpp"

#include <boost/json.hpp>
#include <vector>

namespace rigd::ml_projects {
namespace bj = boost::json;

namespace {

// One package of a category. Name and description are copied into the JSON as they are, including
// the ';' separated phrases and embedded newlines of the description.
struct Package {
    const char* name;
    const char* description;
    std::vector<const char*> algorithms;
};

// The tables are function-local statics, built on the first call and kept for the rest of the
// program, so the returned reference stays valid. An unknown number gets the empty none table.
const std::vector<Package>& packages_of(int category) {
    static const std::vector<Package> none;
    static const std::vector<Package> classification = {
        {"Pytorch Image Models (timm)",
         "Lightweight, easy-to-use pretrained classification models;Great for quick experiments;Low complexity, simple "
         "for implementing customized training scripts",
         {"ResNet"}},
        {"MMPretrain",
         "Comprehensive, configurable classification framework;Flexible training options and complete deployment "
         "support;Suitable for advanced settings with minimal coding \n If you are new to the package, you are "
         "recommended to begin with ResNet first. The script introduces the workflow and enables you to fit a custom "
         "dataset (annotated with LableMe) easily \n If your task is multi-label, choose ResNet",
         {"ResNet", "ConvNeXt", "SwinV2"}},
    };
    static const std::vector<Package> detection = {
        {"DAMO-YOLO",
         "Fast and lightweight YOLO-based detection;Easy to deploy;Limited to single YOLO model, no segmentation support",
         {"DAMO-YOLO"}},
        {"Detectron2",
         "Modular and research-oriented detection toolkit;Strong support for R-CNN-based models;Easy to use for "
         "prototyping and academic use \n Choose Faster R-CNN for object detection; Choose Mask R-CNN for instance "
         "segmentation",
         {"Faster R-CNN", "Mask R-CNN"}},
        {"MMDetection",
         "Modular, extensible detection/segmentation toolkit; Flexible training options and complete deployment "
         "support;Suitable for advanced settings with minimal coding;Supports over 50 models covering modern ones \n "
         "If you are new to the package, you are recommended to begin with RTMDet first. The script introduces the "
         "workflow and enables you to fit a custom dataset (annotated with LableImg) easily \n Choose Cascade Mask "
         "R-CNN for instance segmentation, others for object detection",
         {"RTMDet", "Cascade Mask R-CNN", "DINO"}},
    };
    static const std::vector<Package> segmentation = {
        {"Detectron2", "Supports inference of pretrained panoptic segmentation model only.", {"Panoptic FPN"}},
        {"MMSegmentation",
         "Modular, extensible package primarily focuses on semantic segmentation;Flexible training options and "
         "complete deployment support;Suitable for advanced settings with minimal coding;Supports 40 models covering "
         "modern ones \n If you are new to the package, you are recommended to begin with PSPNet first. The script "
         "introduces the workflow and enables you to fit a custom dataset (annotated with LableMe) easily",
         {"PSPNet", "Mask2Former"}},
    };
    // Every OCR package lists one algorithm named "default_model", so OCR entries are told apart
    // by package alone.
    static const std::vector<Package> ocr = {
        {"PaddleOCR",
         "Deep learning-based OCR with attention mechanisms;High accuracy for complex layouts and Asian languages;",
         {"default_model"}},
        {"Tesseract OCR",
         "Traditional OCR engine with LSTM-based recognition;Supports 100+ languages;Best for clean documents and "
         "legacy digitization",
         {"default_model"}},
        {"CnOCR", "Deep learning OCR for Chinese text;Accurate and fast for real-time applications.", {"default_model"}},
    };
    // These numbers follow the order of problem_categories: 1 classification, 2 detection, 3
    // segmentation, 4 text recognition.
    switch (category) {
        case 1: return classification;
        case 2: return detection;
        case 3: return segmentation;
        case 4: return ocr;
        default: return none;
    }
}

}  // namespace

bj::array problem_categories() {
    struct Category {
        const char* name;
        const char* description;
        std::vector<const char*> badges;
    };
    static const Category categories[] = {
        {"Image Classification",
         "Categorize an image as a whole into predefined classes based on its content.",
         {"Crops Condition Classification", "Food Freshness Classification", "Wildlife Species Identification",
          "Product Acceptance Classification"}},
        {"Object Detection",
         "Detect predefined objects in an image and identifies their classes and locations, often handling multiple "
         "targets at once.",
         {"Defect Detection", "PCB Component Inspection", "Autonomous Pedestrian Detection", "Retail Product Detection"}},
        {"Image Segmentation",
         "Partition an image into discrete groups of pixels, each of the groups corresponds to a different object or a "
         "predefined class, with boundaries located.",
         {"Medical Image Reading", "Vehicle Damage Segmentation", "Satellite Land Cover Segmentation",
          "Retail Aisle Mapping"}},
        {"Text Recognition",
         "Extract text from an image and convert it into editable content, supporting various languages and fonts.",
         {"Invoice Recognition", "License Plate Recognition", "Manufacturing Label Scanning",
          "Bank Check Digitization"}},
    };
    bj::array list;
    // Numbering starts at 1 and follows array order, which gives problem_category 1 to 4.
    int number = 1;
    for (const Category& category : categories) {
        bj::array badges;
        for (const char* badge : category.badges) badges.emplace_back(badge);
        list.push_back(bj::object{{"problem_name", category.name},
                                  {"problem_category", number},
                                  {"description", category.description},
                                  {"badge", std::move(badges)},
                                  {"annotation", annotation_kind(number)},
                                  {"icon_url", ""}});
        ++number;
    }
    return list;
}

std::optional<bj::value> problem_details(int category) {
    const std::vector<Package>& packages = packages_of(category);
    // Every listed category has at least one package, so only an unknown number takes this branch.
    if (packages.empty()) return std::nullopt;
    bj::array list;
    for (const Package& package : packages) {
        bj::array algorithms;
        for (const char* algorithm : package.algorithms) {
            // status is the string "True", not a JSON boolean, for every algorithm.
            algorithms.push_back(bj::object{{"name", algorithm}, {"status", "True"}});
        }
        list.push_back(
            bj::object{{"name", package.name}, {"description", package.description}, {"algorithms", std::move(algorithms)}});
    }
    // Result shape: {"packages":[{"name","description","algorithms":[{"name","status"}]}]}.
    return bj::value(bj::object{{"packages", std::move(list)}});
}

// Worked cases: 1 gives 0, 3 gives 2, and 2, 4 and any other number, such as 0 or 5, give 1.
int annotation_kind(int category) {
    if (category == 1) return 0;
    if (category == 3) return 2;
    return 1;
}

std::optional<AnnotationTool> annotation_tool(int category) {
    // Detection and text recognition share labelImg, segmentation uses labelme, and classification
    // and unknown numbers get no tool.
    if (category == 2 || category == 4) return AnnotationTool{"labelImg", "run_labelImg", "install_labelImg"};
    if (category == 3) return AnnotationTool{"labelme", "run_labelme", "install_labelme"};
    return std::nullopt;
}

}  // namespace rigd::ml_projects
