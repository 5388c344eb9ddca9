// The key containers of a slot as the session layer sees them: placing or
// removing an object also stores or deletes it on the token, and deleting
// a container deletes the objects it holds.
#pragma once

#include "common/containers/cont_mgr.h"

#include <string>

class IObjectManager;

class ContMgrWithObj : public IContainerManager {
public:
    // Neither manager is owned; objects is the slot's store-backed manager.
    ContMgrWithObj(IContainerManager* inner, IObjectManager* objects,
                   const std::string& readerName);

    CK_RV Load() override;
    CK_RV ListContainers(std::vector<uint32_t>& indexes) override;
    CK_RV GetContainerName(uint32_t index, std::wstring& name) override;
    CK_RV FindContainer(const std::wstring& name, int& index) override;
    CK_RV CreateContainer(const std::wstring& name, unsigned& index) override;
    CK_RV DeleteContainer(uint32_t index) override;
    CK_RV AddObject(const ObjPtr& obj, const unsigned* index, const int* keySpec,
                    const int* slot) override;
    CK_RV RemoveObject(const ObjPtr& obj, int dropEmpty) override;
    CK_RV GetObject(uint32_t index, int keySpec, int slot, ObjPtr& obj) override;
    CK_RV FindObject(const ObjPtr& obj, int* index, int* keySpec, int* slot) override;
    bool FindCounterpartContainer(const ObjPtr& obj, int* index) override;

private:
    IContainerManager* inner_;
    IObjectManager* objects_;
    std::string readerName_;
};
